/* A library and a module that needs it, for the tests of a module's own dependencies: built
   alone, the library's answer; built with QETH_DEPENDENT_MODULE, a module that answers with it (so
   that it does not load without the library). */
#ifdef QETH_DEPENDENT_MODULE
int qethDependencyAnswer(void);
int qethTestModuleAnswer(void) { return qethDependencyAnswer(); }
#else
int qethDependencyAnswer(void) { return 42; }
#endif
