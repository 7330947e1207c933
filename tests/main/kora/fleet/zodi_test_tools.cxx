/*
 * Runs the Python readers as child processes and parses what they print as JSON, and creates the
 * queue files the device expects on the card.
 */
#include "tests/main/kora/fleet/zodi_test_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "main/kora/base/unique_fd.h"
#include "main/kora/fleet/zodi_packet_manager.h"
#include "main/kora/system/shell_quote.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace zodi_test {
namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // The command's whole standard output is read through the pipe in 64 KiB chunks; if popen fails,
  // the result is empty, and nlohmann's parse then throws.
  char buffer[65536];
  size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (pipe != nullptr) pclose(pipe);
  return out;
}

}  // namespace

nlohmann::json ReadQueue(const std::string& hostPath) {
  return nlohmann::json::parse(
      Output(ShellQuote(TestPaths::Source("tests/main/kora/fleet/zodi_queue_reader.py")) + " " + ShellQuote(hostPath)));
}

nlohmann::json SplitPacket(const std::string& packet) {
  return nlohmann::json::parse(
      Output(ShellQuote(TestPaths::Source("sim/fleet/zodi_packet.py")) + " " + ShellQuote(packet)));
}

void MakeQueueFiles(const TestRoot& root) {
  std::filesystem::create_directories(root.Path("/mnt/sdcard/FTP"));
  for (const char* path : {ZodiPacketManager::kNewQueue, ZodiPacketManager::kResendQueue}) {
    // O_TRUNC drops any earlier content, so the following ftruncate leaves a sparse file of
    // kRingLimit zero bytes.
    UniqueFd fd(open(root.Path(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The (void)! discards ftruncate's result without a warning.
    if (fd.valid()) (void)!ftruncate(fd.get(), ZodiPacketManager::kRingLimit);
  }
}

}  // namespace zodi_test
