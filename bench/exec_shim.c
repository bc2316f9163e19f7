/* The floor for the local pass-through: a static program that only execs its first argument
   with the rest of the arguments. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  execv(argv[1], argv + 1);
  perror("execv");
  return 127;
}
