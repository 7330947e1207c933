// The scripted algorithm peer (algorithm_peer.py) for the protocol tests:
// started in the test's root (and, for a test run in its own namespaces,
// its IPC namespace), scripted through its control socket, and read back
// through its request log.
#ifndef TESTS_MAIN_KORA_ALGORITHM_PEER_H_
#define TESTS_MAIN_KORA_ALGORITHM_PEER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait_bound.h"

class BoardProcess;
class TestRoot;

struct PeerRequest {
  uint32_t sequence = 0;
  uint16_t id = 0;
  std::vector<uint8_t> data;
  std::string frameHash;  // SetInputImage: CRC-32 (hex) of the frame at the offset

  uint32_t Word(size_t index) const;
  int32_t Int(size_t index) const { return static_cast<int32_t>(Word(index)); }
  double Double(size_t index) const;
};

class AlgorithmPeer {
 public:
  explicit AlgorithmPeer(const TestRoot& root);
  ~AlgorithmPeer();

  // Starts the peer and waits until it serves; false when it does not.
  bool Start();
  // Sends one control command (a JSON object) and waits for "ok"; false
  // also when the command sends to the client and none is connected.
  bool Command(const std::string& json);
  // Waits until the peer has accepted a client (its log's latest connection
  // line is "CONNECTED"): a client's connect() returns once the kernel
  // queued it, before the peer took it.
  bool WaitForClient(std::chrono::milliseconds bound = WaitBound()) const;
  // Ends the peer.
  void Stop();

  // Requests received so far, in order.
  std::vector<PeerRequest> Requests() const;
  // Waits until the requests satisfy `done`.
  bool WaitForRequests(const std::function<bool(const std::vector<PeerRequest>&)>& done,
                       std::chrono::milliseconds bound = WaitBound()) const;
  // Lines of the log ("REQ ...", "CONNECTED", "CLOSED").
  std::vector<std::string> LogLines() const;

  static std::string Hex(const std::vector<uint8_t>& bytes);
  static std::string HexWords(const std::vector<int32_t>& words);

 private:
  const TestRoot& mRoot;
  std::string mControlPath;
  std::string mLogPath;
  std::unique_ptr<BoardProcess> mProcess;
  int mControl = -1;
};

#endif  // TESTS_MAIN_KORA_ALGORITHM_PEER_H_
