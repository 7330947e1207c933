#include <cstdio>

#include "interlock/common/interlock_log.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/program_entry.h"
#include "main/kora/record/libav_console.h"
#include "platform/platform_clock.h"

namespace {

// The interlock layer's lines go into kora7's log like every other.
void PrintInterlockLine(const char* message) { DeviceDebug::Print(DeviceDebug::White, "%s%s", message, ""); }

}  // namespace

int main(int argc, char** argv) {
  // Log lines reach a pipe or file as whole lines.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  LibavConsole::Install();
  // On the simulated board the device reads the board's clock.
  PlatformClock::UseBoardClock();
  InterlockLog::SetSink(&PrintInterlockLine);
  return KoraMain(argc, argv);
}
