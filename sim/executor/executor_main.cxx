// kora7-executor: the command executor of the simulated board, and, called
// through one of its links in <root>/.board/bin, the simulated tool of that
// name.
//
// usage: kora7-executor [--limit SECONDS]
// Needs KORA7_ROOT, and KORA7_HOST_NS naming namespaces other than its own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/path_root.h"
#include "sim/executor/board_bin.h"
#include "sim/executor/command_process.h"
#include "sim/executor/executor_server.h"
#include "platform/host_namespaces.h"
#include "sim/executor/simulated_tools.h"

namespace {

constexpr char kProgramName[] = "kora7-executor";

// Installed for SIGTERM, SIGINT and SIGHUP only after the queue is open; it calls just kill and
// _exit, so no stdio buffer is flushed from the handler.
void OnStop(int) {
  // The running command goes with the executor.
  CommandProcess::KillRunning();
  _exit(0);
}

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::string OwnExecutable() {
  char path[4096] = {};
  // readlink adds no terminator, so the returned length sizes the string; a failure gives an empty
  // path.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

int Fail(int status, const std::string& why) {
  std::fprintf(stderr, "sim: executor: %s\n", why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering pushes each printed line out at once, even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string name = BaseName(argv[0]);
  // A link named after a known tool runs that tool and skips every check below; the executor's own
  // name never does.
  if (name != kProgramName && SimulatedTools::Find(name) != nullptr) return SimulatedTools::Run(name, argc, argv);

  std::chrono::milliseconds limit = ExecutorServer::kDefaultLimit;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      const double seconds = std::atof(argv[++i]);
      if (seconds <= 0) return Fail(2, "--limit needs a positive number of seconds");
      // For example, --limit 2.5 gives 2500 ms; atof gives 0 for a non-number, which is refused
      // above.
      limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else {
      return Fail(2, std::string("unknown argument ") + argv[i] + " (usage: kora7-executor [--limit SECONDS])");
    }
  }
  const std::string root = PathRoot::Root();
  if (root.empty()) return Fail(2, "KORA7_ROOT is not set");

  std::string why;
  // The exit status tells the stage: 2 for usage or a missing root, 3 for the host checks, 4 for
  // building the tool links, 5 for the queue.
  if (!HostNamespaces::OutsideHost(std::getenv("KORA7_HOST_NS"), &why)) return Fail(3, "refusing to start: " + why);
  if (!HostNamespaces::DropHostCapabilities(&why)) return Fail(3, "refusing to start: " + why);
  if (!BoardBin::Build(root, OwnExecutable(), &why)) return Fail(4, why);

  ExecutorServer server(root, limit);
  if (!server.Open(&why)) return Fail(5, why);

  struct sigaction stop = {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &stop, nullptr);
  // Ignored so that a write to a closed pipe fails with an error instead of ending the executor.
  signal(SIGPIPE, SIG_IGN);

  std::printf("sim: executor serving queue %d (id %d) for root %s\n", static_cast<int>(DeviceRunnerMessage::kQueueKey),
              server.queueId(), root.c_str());
  return server.Serve();
}
