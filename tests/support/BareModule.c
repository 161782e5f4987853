/* A library built without the C library (-nostdlib): its dynamic section holds no name but those a
   test gives it (SONAME, RUNPATH, what it needs), so that what it holds is known to the byte. */
int qethTestModuleAnswer(void) { return 42; }
