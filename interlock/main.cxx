// interlock: the network face of the interlock protocol towards the other
// components of an installation. Started with no arguments (model 2,
// master) or with the model and device type.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "interlock/common/interlock_log.h"
#include "interlock/interlock_manager.h"
#include "interlock/interlock_sock_manager.h"
#include "main/kora/base/singleton.h"

namespace {

constexpr unsigned kProbeGapMs = 1000;

// A decimal argument; false when it is not one.
bool ParseNumber(const char* text, int* out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1000000) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Every send passes MSG_NOSIGNAL; a peer that goes away never ends the
  // daemon.
  std::signal(SIGPIPE, SIG_IGN);
  int model = InterlockManager::kDefaultModel;
  int device = InterlockManager::kDefaultDevice;
  if (argc != 1 && argc != 3) {
    InterlockLog::Print("interlock argc is invaild!!\n");
    return -1;
  }
  if (argc == 3 && (!ParseNumber(argv[1], &model) || !ParseNumber(argv[2], &device))) {
    InterlockLog::Print("interlock model and device type must be decimal numbers\n");
    return -1;
  }

  // kora7's legacy server first: the daemon relays everything to it.
  while (InterlockSockManager::LegacyReadyState() != 1) InterlockThread::Sleep(kProbeGapMs);

  Singleton<InterlockManager>::Adopt(new InterlockManager(model, device));
  Singleton<InterlockManager>::Instance()->OnCreate();
  for (;;) pause();
}
