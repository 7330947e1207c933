// vistra as its tests run it: a private system bus, kora7's service played
// by vistra_service_peer (settings text in, calls recorded), and vistra
// itself, all in the test's namespaces (its own IPC namespace and network,
// so port 8554 and queues 2019/2020 are the test's own).
#ifndef TESTS_VISTRA_VISTRA_RUN_H_
#define TESTS_VISTRA_VISTRA_RUN_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_root.h"

class VistraRun {
 public:
  static constexpr char kStreamName[] = "user=admin_password=cabin42_ch1";
  // kora7's "get_video_live" reply with these values (an empty one leaves
  // its line out).
  static std::string Settings(const std::string& portr = "8554", const std::string& urifps = "15",
                              const std::string& uri = kStreamName);

  explicit VistraRun(const std::string& settings = Settings());

  // Starts the peer, then vistra; true once vistra runs its loop.
  bool Start();
  // Starts vistra and waits for its end: the exit status.
  std::optional<int> RunToExit();

  // The peer's requests, in order.
  std::vector<std::string> Calls() const;
  // True while the last "action_*" request was "action_play1".
  bool Streaming() const;
  // GStreamer's plugin registry, made once for all of the suite's runs
  // (vistra's and the test clients').
  static std::string RegistryPath();
  // rtsp://127.0.0.1:8554/<stream name>
  std::string Url() const { return "rtsp://127.0.0.1:8554/" + std::string(kStreamName); }

  BoardProcess& vistra() { return *mVistra; }
  const TestRoot& root() const { return mRoot; }

 private:
  bool StartPeer();

  TestRoot mRoot;
  PrivateBus mBus;
  std::string mCallsPath;
  std::unique_ptr<BoardProcess> mPeer;
  std::unique_ptr<BoardProcess> mVistra;
};

#endif  // TESTS_VISTRA_VISTRA_RUN_H_
