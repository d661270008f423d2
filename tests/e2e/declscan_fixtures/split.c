/* declaration heads over several lines */
DLL_EXPORT unsigned long
foo
  (int a,
   int b);
int MY_EXPORT bar(void);
