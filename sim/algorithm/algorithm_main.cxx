// kora7-algorithm: the simulated vision-algorithm process of the simulated
// board, placed at the root's /kora7/bin/algorithm. kora7 starts it as on
// the box; SIGTERM or SIGINT ends it, removing its socket and PID file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "sim/algorithm/algorithm_server.h"

namespace {
int gStopPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  (void)write(gStopPipe[1], &byte, 1);
}
}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Started from a program that may block signals in its threads: take them
  // back.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(gStopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  AlgorithmServer server;
  if (!server.Open()) return 1;
  return server.Run(gStopPipe[0]);
}
