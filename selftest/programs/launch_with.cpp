// Starts a program the way a careless parent would on POSIX, to show what the started program
// makes of it:
//   launch_with ignore-SIGINT  <program> [args...]   with SIGINT ignored
//   launch_with block-SIGUSR1  <program> [args...]   with SIGUSR1 blocked
//   launch_with open-fd        <program> [args...]   with /dev/null open on a descriptor above 2
// Exit status 2 for a bad command line, 127 when the program cannot be started. Windows has no
// such start: there the program only says so.
#include <cstdio>
#include <string_view>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::fputs("launch_with: POSIX only\n", stderr);
  return 2;
#else
  if (argc < 3) {
    std::fputs("usage: launch_with ignore-SIGINT|block-SIGUSR1|open-fd <program> [args...]\n",
               stderr);
    return 2;
  }
  const std::string_view how = argv[1];
  if (how == "ignore-SIGINT") {
    signal(SIGINT, SIG_IGN);
  } else if (how == "block-SIGUSR1") {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
  } else if (how == "open-fd") {
    // Without close-on-exec, so the program inherits it.
    if (open("/dev/null", O_RDONLY) == -1) return 127;
  } else {
    std::fputs("launch_with: unknown way to start\n", stderr);
    return 2;
  }
  execv(argv[2], argv + 2);
  std::perror("launch_with: exec");
  return 127;
#endif
}
