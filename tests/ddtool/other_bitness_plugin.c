/* A plug-in built for the other bitness than the test's build: the loader
   refuses it (ERROR_BAD_EXE_FORMAT) before anything in it runs, so one
   entry point is enough to make it look like a plug-in. */
__declspec(dllexport) unsigned DDSysInit(void) { return 0; }
