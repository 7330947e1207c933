#include "tests/interlock/daemon/daemon_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

namespace {

std::string Hex(const Bytes& bytes) {
  std::string text;
  char two[3];
  for (uint8_t byte : bytes) {
    // Two lowercase digits per byte, so {0x56, 0x0a} becomes "560a"; three chars leave room for
    // the terminator.
    std::snprintf(two, sizeof(two), "%02x", byte);
    text += two;
  }
  return text;
}

// Reads digit pairs; an odd last digit is dropped, so "560" gives {0x56}, and a pair that is not
// hex makes stoul throw.
Bytes FromHex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Blank lines are dropped; a last line without a newline is still kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

void MakeEth0() {
  if (std::system("ip link show eth0 >/dev/null 2>&1 || ("
                  "ip link add eth0 type veth peer name lan-eth0 && "
                  "ip addr add 192.168.77.2/24 dev eth0 && "
                  "ip link set lan-eth0 up && ip link set eth0 up && ip link set lo up)") != 0) {
    throw std::runtime_error("no eth0");
  }
}

LegacyStandIn::LegacyStandIn(const TestRoot& root)
    : mProcess(root, false),
      mRecord(root.Path("/.board/legacy-stand-in.record")),
      mReplies(root.Path("/.board/legacy-stand-in.replies")),
      mReady(root.Path("/.board/legacy-stand-in.ready")) {}

bool LegacyStandIn::Start() {
  WriteReplies();
  // A ready file left by an earlier run would otherwise count as ready at once.
  std::remove(mReady.c_str());
  if (!mProcess.Start({TestPaths::Source("tests/interlock/daemon/kora7_legacy_stand_in.py"), "--record", mRecord,
                       "--replies", mReplies, "--ready", mReady})) {
    return false;
  }
  // The wait also ends when the script exits, and the final running() check turns that case into
  // false.
  return WaitUntil([this] { return access(mReady.c_str(), F_OK) == 0 || !mProcess.running(); }) &&
         mProcess.running();
}

// With parts {{0x01, 0x02}} and gap 0.5 the entry is {"gap": 0.500000, "parts": ["0102"]}; a later
// call for the same type replaces it, and the whole table is rewritten at once.
void LegacyStandIn::SetReply(int type, const std::vector<Bytes>& parts, double gapSeconds) {
  std::string entry = "{\"gap\": " + std::to_string(gapSeconds) + ", \"parts\": [";
  for (size_t i = 0; i < parts.size(); ++i) entry += (i ? ", \"" : "\"") + Hex(parts[i]) + "\"";
  mEntries[type] = entry + "]}";
  WriteReplies();
}

void LegacyStandIn::WriteReplies() const {
  std::string table = "{";
  for (const auto& [type, entry] : mEntries) {
    // The table holds just "{" until the first entry, so every entry after the first gets a
    // leading comma; std::map writes them in type order.
    table += (table.size() > 1 ? ", \"" : "\"") + std::to_string(type) + "\": " + entry;
  }
  // Replaced whole, so the stand-in never reads half a table.
  const std::string temporary = mReplies + ".new";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the rename.
  std::ofstream(temporary) << table << "}";
  std::rename(temporary.c_str(), mReplies.c_str());
}

std::vector<Bytes> LegacyStandIn::Frames() const {
  std::vector<Bytes> frames;
  for (const std::string& line : Lines(ReadHostFile(mRecord))) {
    // rfind with position 0 is a prefix test: lines not starting with "raw " are hex frames.
    if (line.rfind("raw ", 0) != 0) frames.push_back(FromHex(line));
  }
  return frames;
}

std::vector<std::string> LegacyStandIn::RawLines() const {
  std::vector<std::string> raw;
  for (const std::string& line : Lines(ReadHostFile(mRecord))) {
    if (line.rfind("raw ", 0) == 0) raw.push_back(line.substr(4));
  }
  return raw;
}

// Opening with trunc empties the file, and the temporary closes it immediately.
void LegacyStandIn::ClearRecord() const { std::ofstream(mRecord, std::ios::trunc); }

LanSide::LanSide(const TestRoot& root) : mRoot(root), mHolder(root, false) {}

std::string LanSide::Enter() const {
  // Ends in a space so a command can follow directly inside the holder's namespace.
  return "nsenter --net=/proc/" + std::to_string(mHolder.ProgramPid()) + "/ns/net ";
}

bool LanSide::Start() {
  MakeEth0();
  if (!mHolder.Start({"/usr/bin/unshare", "--net", "--", "/bin/sleep", "infinity"})) return false;
  // The pid can appear before unshare has switched namespaces, so a second wait follows.
  if (!WaitUntil([this] { return mHolder.ProgramPid() > 0; })) return false;
  // The holder is in its own namespace once its namespace differs from ours.
  const std::string ours = std::filesystem::read_symlink("/proc/self/ns/net").string();
  const std::string net = "/proc/" + std::to_string(mHolder.ProgramPid()) + "/ns/net";
  if (!WaitUntil([&] {
        std::error_code error;
        // The error_code overload does not throw while the /proc link is not yet readable.
        return std::filesystem::read_symlink(net, error).string() != ours && !error;
      })) {
    return false;
  }
  // Only after the switch does moving lan-eth0 to that pid take it out of this namespace; lo and
  // lan-eth0 are then brought up inside it.
  const std::string command = "ip link set lan-eth0 netns " + std::to_string(mHolder.ProgramPid()) + " && " +
                              Enter() + "ip link set lo up && " + Enter() + "ip link set lan-eth0 up";
  return std::system(command.c_str()) == 0;
}

bool LanSide::StartComponent(const std::string& address, uint32_t id, const std::string& mode) {
  const std::string add = Enter() + "ip addr add " + address + "/24 dev lan-eth0";
  if (std::system(add.c_str()) != 0) return false;
  // The control file is written before the script starts, so it finds a mode on its first read.
  SetControl(address, mode);
  mComponents.push_back(std::make_unique<BoardProcess>(mRoot, false));
  return mComponents.back()->Start({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(mHolder.ProgramPid()) + "/ns/net",
                                    TestPaths::Source("tests/interlock/daemon/component_stand_in.py"), "--address",
                                    address, "--daemon", "192.168.77.2", "--id", std::to_string(id), "--calib", "1",
                                    "--record", mRoot.Path("/.board/component-" + address + ".record"), "--control",
                                    mRoot.Path("/.board/component-" + address + ".control")});
}

void LanSide::SetControl(const std::string& address, const std::string& mode) const {
  const std::string path = mRoot.Path("/.board/component-" + address + ".control");
  std::ofstream(path + ".new") << mode << "\n";
  std::rename((path + ".new").c_str(), path.c_str());
}

std::vector<std::string> LanSide::Record(const std::string& address) const {
  return Lines(ReadHostFile(mRoot.Path("/.board/component-" + address + ".record")));
}

bool LanSide::Recorded(const std::string& address, const std::string& line) const {
  for (const std::string& recorded : Record(address)) {
    if (recorded == line) return true;
  }
  return false;
}

Bytes Exchange(const Bytes& request, size_t parts, std::chrono::milliseconds gap, int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes received;
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    // parts 0 means one piece. Ten bytes in 3 parts give step 4 and pieces of 4, 4 and 2, with
    // `gap` only between pieces.
    const size_t step = parts == 0 ? request.size() : (request.size() + parts - 1) / parts;
    for (size_t from = 0; from < request.size(); from += step) {
      if (from > 0) std::this_thread::sleep_for(gap);
      const size_t size = std::min(step, request.size() - from);
      // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE; a short send stops
      // sending but the reply is still read.
      if (send(sock, request.data() + from, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
    }
    const auto deadline = std::chrono::steady_clock::now() + WaitBound();
    uint8_t chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{sock, POLLIN, 0};
      // Polling in 100 ms steps keeps the deadline checked even while nothing arrives.
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t count = recv(sock, chunk, sizeof(chunk), 0);
      // recv returns 0 when the daemon closes the connection, which ends the exchange.
      if (count <= 0) break;
      received.insert(received.end(), chunk, chunk + count);
    }
  }
  close(sock);
  return received;
}

bool Listening(int port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect is the whole test; the connection is closed right away.
  const bool up = connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(sock);
  return up;
}

uint32_t Be32At(const Bytes& bytes, size_t offset) {
  // 0xFFFFFFFF marks a field past the end. Offset 15 reads Length from a TestFrame-style header,
  // so an empty-body frame gives 4.
  if (offset + 4 > bytes.size()) return 0xFFFFFFFF;
  return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
         bytes[offset + 3];
}
