int x;
/* a
   /* b */
