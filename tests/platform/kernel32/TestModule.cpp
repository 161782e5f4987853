// A loadable library for the library-search tests; each build of it answers its own number.
extern "C" int qethTestModuleAnswer() { return QETH_TEST_MODULE_ANSWER; }
