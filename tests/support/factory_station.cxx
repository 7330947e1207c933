/*
 * Drives the station script as a child BoardProcess. Commands go as text lines to a FIFO in the
 * root. Results are read back from the script's console, from lines starting with "response " or
 * "bad ". Start waits for the script's "ready" line. Until then the FIFO may have no reader, and
 * Command fails.
 */
#include "tests/support/factory_station.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {
constexpr char kCommandFifo[] = "/.board/factory-station.in";
// The station needs python3-serial, which Debian installs for its own
// interpreter.
constexpr char kPython[] = "/usr/bin/python3";
}  // namespace

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // {0x4C, 0x46, 0x01} gives "4C 46 01"; an empty vector gives "".
    std::snprintf(pair, sizeof(pair), i == 0 ? "%02X" : " %02X", bytes[i]);
    text += pair;
  }
  return text;
}

FactoryStation::FactoryStation(const TestRoot& root) : mRoot(root), mProcess(root, /*namespaces=*/false) {}

bool FactoryStation::Start() {
  if (!mProcess.Start({kPython, TestPaths::Source("sim/factory/station.py"), "--relay"})) return false;
  // The newlines on both sides match only a whole "ready" line.
  return mProcess.WaitForOutput("\nready\n");
}

bool FactoryStation::Command(const std::string& line) {
  // A non-blocking write-only open of a FIFO with no reader fails instead of hanging, so Command
  // returns false.
  const int fd = open(mRoot.Path(kCommandFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  // A partial write counts as a failure.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

bool FactoryStation::Request(int caseId, const std::vector<uint8_t>& data) {
  // With no data the command is just "request 7".
  return Command("request " + std::to_string(caseId) + (data.empty() ? "" : " " + HexBytes(data)));
}

bool FactoryStation::Send(const std::vector<uint8_t>& bytes) { return Command("send " + HexBytes(bytes)); }

bool FactoryStation::SendSlowly(const std::vector<uint8_t>& bytes, std::chrono::milliseconds gap) {
  std::string compact;
  for (char c : HexBytes(bytes)) {
    // The slow command takes hex without spaces: "4C4601".
    if (c != ' ') compact += c;
  }
  return Command("slow " + std::to_string(gap.count()) + " " + compact);
}

std::vector<std::string> FactoryStation::Lines(const std::string& prefix) const {
  std::vector<std::string> found;
  std::istringstream output(mProcess.Output());
  std::string line;
  while (std::getline(output, line)) {
    // The prefix is stripped: "response 4C 46" gives "4C 46".
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

std::vector<std::string> FactoryStation::Responses() const { return Lines("response "); }

std::vector<std::string> FactoryStation::BadFrames() const { return Lines("bad "); }

bool FactoryStation::WaitForResponses(size_t count, std::chrono::milliseconds bound) const {
  // Reparses the whole console output on every poll.
  return WaitUntil([&] { return Responses().size() >= count; }, bound);
}
