int A_EXPORT f(int a,
         char *b