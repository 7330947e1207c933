// AlgorithmServer: the simulated vision-algorithm process. It writes its
// PID file, serves the algorithm socket (one client at a time, accepting
// the next after a client leaves), answers every request once, reads each
// frame from the shared segment at the slot it is told, analyses the frame
// mark and sends the callbacks the real process would: a monitoring result
// per frame, a set-up or face-capture result in those modes, and once a
// request for the face-ID data. It logs one line per analysed frame.
#ifndef SIM_ALGORITHM_ALGORITHM_SERVER_H_
#define SIM_ALGORITHM_ALGORITHM_SERVER_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/base/clock.h"
#include "sim/algorithm/driver_analysis.h"
#include "sim/algorithm/sim_packet.h"

class AlgorithmServer {
 public:
  static constexpr const char* kSocketPath = "/tmp/IPC_DSM";
  static constexpr const char* kPidFile = "/tmp/AlgorithmIPC_PID";
  static constexpr key_t kSegmentKey = 0x495043;
  static constexpr size_t kSegmentSize = 0xA29000;
  static constexpr size_t kFrameSize = 921600;
  static constexpr size_t kSlotStride = 922624;
  static constexpr int kSlots = 4;
  // The algorithm's own area past the slots: stored event frames, then the
  // face-ID data.
  static constexpr size_t kSnapshotArea = kSlots * kSlotStride;
  static constexpr int kSnapshots = 5;
  static constexpr size_t kFaceIdArea = kSnapshotArea + kSnapshots * kFrameSize;
  static constexpr size_t kFaceIdAreaSize = kSegmentSize - kFaceIdArea;

  explicit AlgorithmServer(const Clock& clock = Clock::System());
  ~AlgorithmServer();

  AlgorithmServer(const AlgorithmServer&) = delete;
  AlgorithmServer& operator=(const AlgorithmServer&) = delete;

  // Binds the socket and writes the PID file; false (logged) on failure.
  bool Open();
  // Serves until `stopFd` becomes readable. Removes the socket and the PID
  // file on the way out.
  int Run(int stopFd);

 private:
  void Close();
  void Accept();
  void DropClient(const char* why);
  bool Receive();
  void Handle(const SimPacket& request);
  void Reply(const SimPacket& request, const std::vector<uint8_t>& data);
  void Callback(uint16_t id, const std::vector<uint8_t>& data);
  void Send(const SimPacket& packet);

  bool Attach();
  void Detach();
  uint32_t InputImage(const std::vector<uint8_t>& data, std::vector<SimPacket>* callbacks);
  void StoreSnapshots(const uint8_t* frame);
  uint32_t SnapshotOffset(uint32_t mask) const;
  void ReadFaceIdCount();

  std::string mSocketPath;
  std::string mPidPath;
  int mListenFd = -1;
  int mClientFd = -1;
  SimPacketReader mReader;

  uint8_t* mSegment = nullptr;
  bool mRunning = false;        // between ThreadSet and ThreadClear
  bool mCapturePending = false;  // a RequestFeature waits for a face
  uint32_t mFaceIdSize = 0;
  bool mFaceIdAsked = false;

  DriverAnalysis mAnalysis;
  std::array<uint8_t, DriverAnalysis::kSetupBytes> mSetup{};
};

#endif  // SIM_ALGORITHM_ALGORITHM_SERVER_H_
