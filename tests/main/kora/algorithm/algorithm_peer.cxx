/*
 * Runs the Python algorithm peer as a board process and drives it from the test: a Unix-socket
 * control channel takes JSON commands, and the peer's log file is re-read on every query. Start
 * must come before Command. Requests and WaitForClient parse that log, and Word and Double decode
 * logged request data as little-endian values.
 */
#include "tests/main/kora/algorithm/algorithm_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "main/kora/base/byte_codec.h"
#include "tests/support/board_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

uint32_t PeerRequest::Word(size_t index) const {
  // Too short a data field yields a fixed marker value instead of reading past the end.
  return data.size() >= 4 * (index + 1) ? bytecodec::GetLe32(data.data() + 4 * index) : 0xDEADBEEF;
}

double PeerRequest::Double(size_t index) const {
  // Missing bytes yield -1e300, a value no real request should carry.
  if (data.size() < 8 * (index + 1)) return -1e300;
  const uint64_t bits = bytecodec::GetLe64(data.data() + 8 * index);
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

AlgorithmPeer::AlgorithmPeer(const TestRoot& root)
    : mRoot(root), mControlPath(root.Path("/.board/peer-control")), mLogPath(root.Path("/.board/peer.log")) {}

AlgorithmPeer::~AlgorithmPeer() { Stop(); }

bool AlgorithmPeer::Start() {
  // Removing the old log keeps a READY line from an earlier run from ending the wait below early.
  unlink(mLogPath.c_str());
  mProcess = std::make_unique<BoardProcess>(mRoot, false);
  if (!mProcess->Start({"/usr/bin/python3", TestPaths::Source("tests/main/kora/algorithm/algorithm_peer.py"), mRoot.path(),
                        "--control", mControlPath, "--log", mLogPath})) {
    return false;
  }
  WaitUntil([this] {
    const auto lines = LogLines();
    return !lines.empty() && lines.front() == "READY";
  });
  mControl = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, mControlPath.c_str(), sizeof(address.sun_path) - 1);
  // The wait's result is not checked, so the connect alone decides whether Start succeeds.
  return connect(mControl, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

void AlgorithmPeer::Stop() {
  if (mControl >= 0) close(mControl);
  // Resetting to -1 lets the destructor call Stop again after an explicit Stop without closing
  // twice.
  mControl = -1;
  mProcess.reset();
}

bool AlgorithmPeer::Command(const std::string& json) {
  const std::string line = json + "\n";
  if (send(mControl, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
  char answer[3];
  size_t got = 0;
  // The peer answers every command with exactly three bytes; a closed or failed read before all
  // three counts as refusal.
  while (got < sizeof(answer)) {
    const ssize_t count = recv(mControl, answer + got, sizeof(answer) - got, 0);
    if (count <= 0) return false;
    got += static_cast<size_t>(count);
  }
  return std::string(answer, 3) == "ok\n";
}

std::vector<std::string> AlgorithmPeer::LogLines() const {
  std::vector<std::string> lines;
  std::ifstream in(mLogPath);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<PeerRequest> AlgorithmPeer::Requests() const {
  std::vector<PeerRequest> requests;
  for (const std::string& line : LogLines()) {
    std::istringstream in(line);
    std::string tag, hex;
    PeerRequest request;
    unsigned id = 0;
    if (!(in >> tag) || tag != "REQ" || !(in >> request.sequence >> id)) continue;
    request.id = static_cast<uint16_t>(id);
    // The data field is present even when empty: "REQ s i  hash" has two blanks.
    const size_t dataStart = line.find(' ', line.find(' ', 4) + 1) + 1;
    const size_t dataEnd = line.find(' ', dataStart);
    hex = line.substr(dataStart, dataEnd == std::string::npos ? std::string::npos : dataEnd - dataStart);
    // Reads digits two at a time, so a trailing odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      request.data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    // A line without a blank after the data leaves frameHash empty.
    if (dataEnd != std::string::npos) request.frameHash = line.substr(dataEnd + 1);
    requests.push_back(std::move(request));
  }
  return requests;
}

bool AlgorithmPeer::WaitForRequests(const std::function<bool(const std::vector<PeerRequest>&)>& done,
                                    std::chrono::milliseconds bound) const {
  return WaitUntil([&] { return done(Requests()); }, bound);
}

bool AlgorithmPeer::WaitForClient(std::chrono::milliseconds bound) const {
  const auto connected = [this] {
    const auto lines = LogLines();
    // Scanning from the newest line makes the latest of CONNECTED and CLOSED decide.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (*it == "CONNECTED") return true;
      if (*it == "CLOSED") return false;
    }
    return false;
  };
  return WaitUntil(connected, bound);
}

std::string AlgorithmPeer::Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    // High nibble first: 0xA5 gives "a5".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string AlgorithmPeer::HexWords(const std::vector<int32_t>& words) {
  std::vector<uint8_t> bytes(4 * words.size());
  // Each word is written little-endian, so 1 gives "01000000".
  for (size_t i = 0; i < words.size(); ++i) bytecodec::PutLe32(bytes.data() + 4 * i, static_cast<uint32_t>(words[i]));
  return Hex(bytes);
}
