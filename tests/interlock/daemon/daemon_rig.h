// What the interlock daemon's tests stand on: a board root, eth0 (a veth
// pair in the test's own network namespace), the scripted stand-in for
// kora7's legacy server on 127.0.0.1:38813, and a client that speaks raw
// bytes to the daemon's port.
#ifndef TESTS_INTERLOCK_DAEMON_DAEMON_RIG_H_
#define TESTS_INTERLOCK_DAEMON_DAEMON_RIG_H_

#include <chrono>
#include <map>
#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/test_root.h"

using Bytes = std::vector<uint8_t>;

// eth0 with 192.168.77.2/24, its peer "lan-eth0" left in this namespace.
void MakeEth0();

// kora7's legacy server played by tests/interlock/daemon/kora7_legacy_stand_in.py.
class LegacyStandIn {
 public:
  explicit LegacyStandIn(const TestRoot& root);
  // Starts it and waits until it listens.
  bool Start();
  // The reply to requests of `type`: these parts, `gap` apart.
  void SetReply(int type, const std::vector<Bytes>& parts, double gapSeconds = 0);
  // The frames received so far, and the raw bytes that started no frame.
  std::vector<Bytes> Frames() const;
  std::vector<std::string> RawLines() const;
  void ClearRecord() const;

 private:
  void WriteReplies() const;

  BoardProcess mProcess;
  std::string mRecord;
  std::string mReplies;
  std::string mReady;
  // Type -> its JSON entry.
  std::map<int, std::string> mEntries;
};

// The LAN behind eth0: a network namespace of its own (held by a process)
// with eth0's peer "lan-eth0", where components listen on their own
// addresses (192.168.77.x).
class LanSide {
 public:
  explicit LanSide(const TestRoot& root);
  // Makes the namespace; false when it could not be made.
  bool Start();
  // Adds `address` to lan-eth0 and starts a component there
  // (tests/interlock/daemon/component_stand_in.py) that registers with the
  // daemon on eth0 as `id`, answering as `mode` says (SetControl).
  bool StartComponent(const std::string& address, uint32_t id, const std::string& mode = "answer");
  // What the component at `address` answers: "answer" or "silent".
  void SetControl(const std::string& address, const std::string& mode) const;
  // The component's record lines.
  std::vector<std::string> Record(const std::string& address) const;
  bool Recorded(const std::string& address, const std::string& line) const;

 private:
  std::string Enter() const;

  const TestRoot& mRoot;
  BoardProcess mHolder;
  std::vector<std::unique_ptr<BoardProcess>> mComponents;
};

// One connection to 127.0.0.1:`port`: `request` sent in `parts` pieces
// `gap` apart, then everything the daemon sends until it closes the
// connection (bounded by WaitBound()).
Bytes Exchange(const Bytes& request, size_t parts = 1, std::chrono::milliseconds gap = std::chrono::milliseconds(0),
               int port = 38814);

// True once something accepts connections on 127.0.0.1:`port`.
bool Listening(int port = 38814);

// Frame fields of received bytes.
uint32_t Be32At(const Bytes& bytes, size_t offset);

#endif  // TESTS_INTERLOCK_DAEMON_DAEMON_RIG_H_
