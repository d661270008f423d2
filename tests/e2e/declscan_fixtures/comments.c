// int A_EXPORT in_line_comment(int)
/* int B_EXPORT in_block_comment(int) */
#define C_EXPORT(x) x
int D_EXPORT	cb(void (*f)(int),
   int n);
