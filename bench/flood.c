/* A chatty peer command: writes N bytes to standard output and N bytes to standard error at
   the same time (two processes), then exits. Stands in for `ssh` in the drain figure. */
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void pour(int fd, long long n) {
  static char buf[1 << 16];
  memset(buf, 'x', sizeof buf);
  while (n > 0) {
    ssize_t w = write(fd, buf, n < (long long)sizeof buf ? (size_t)n : sizeof buf);
    if (w <= 0) _exit(1);
    n -= w;
  }
}

int main(int argc, char **argv) {
  const char *size = getenv("FLOOD_BYTES");
  long long n = size ? atoll(size) : 268435456LL;
  (void)argc;
  (void)argv;
  pid_t pid = fork();
  if (pid == 0) {
    pour(2, n);
    _exit(0);
  }
  pour(1, n);
  int status;
  waitpid(pid, &status, 0);
  return 0;
}
