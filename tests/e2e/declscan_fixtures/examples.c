int DLL_EXPORT foo(int a, char *b);
MY_EXPORT int bar (void)
