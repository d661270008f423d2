int x;
// A_EXPORT g(int)