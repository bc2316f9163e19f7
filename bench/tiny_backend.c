/* The smallest backend there is: exits 0 at once. Linked statically, so the local
   pass-through can be compared with a plain exec of the same program. */
int main(void) { return 0; }
