/* Reference for the doctor figure: runs `<backend> about` and then `<backend> check`, each with
   its output captured through pipes and thrown away, the way the doctor asks them directly. */
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int ask(const char *backend, const char *question) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  char *argv[] = {(char *)backend, (char *)question, NULL};
  pid_t pid;
  if (posix_spawn(&pid, backend, &fa, NULL, argv, environ) != 0) return -1;
  close(out[1]);
  close(err[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && fds[i].revents) {
        if (read(fds[i].fd, buf, sizeof buf) <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_fds--;
        }
      }
    }
  }
  int status;
  waitpid(pid, &status, 0);
  return status;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  ask(argv[1], "about");
  ask(argv[1], "check");
  return 0;
}
