#include <cstdio>

#include "main/kora/program_entry.h"
#include "platform/platform_clock.h"

int main(int argc, char** argv) {
  // Log lines reach a pipe or file as whole lines.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // On the simulated board the device reads the board's clock.
  PlatformClock::UseBoardClock();
  return KoraMain(argc, argv);
}
