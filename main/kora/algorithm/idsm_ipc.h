// IDsmIPC: the client of the vision-algorithm process. It owns the socket
// (IPCSock), starts the process when its PID file is missing, runs a reader
// thread ("DSMIPC_READ") that sorts incoming packets into replies and
// callbacks and a callback thread ("DSMIPC_callback") that hands callbacks
// to their handlers one at a time, in arrival order. Requests are matched
// to replies by sequence number only. Frames go through a System V
// shared-memory segment that IDsmIPC creates (four rotating slots); only
// their 12-byte descriptor crosses the socket.
//
// Every request is one IPC_VX_ method: it sends the request and waits for
// its reply at most 3000 times its period (0.3 s, 3 s or 30 s). A waiter
// that gives up marks its sequence abandoned and a reply that arrives later
// is freed at once. Replies are kept until their waiter takes them; both
// lists are capped. A request that keeps failing (every frame while the
// process hangs) logs its failure once per outage, and its first answer
// after one. While the link is down (never connected, or closed by the
// peer) every request fails at once and all of them count into one outage
// of the link: its first failure is logged, and their number when the link
// is back or the client stops. Waiters in flight when the peer closes the
// link are woken as soon as the reader closes it, before anything is
// logged, and count into that outage; so does a waiter whose wait ran out
// after the peer's close, before the reader read it.
#ifndef MAIN_KORA_IDSM_IPC_H_
#define MAIN_KORA_IDSM_IPC_H_

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "main/kora/algorithm/packet_ipc.h"
#include "main/kora/base/outage_log.h"

class IPCSock;

class IDsmIPC {
 public:
  using NotifyHandler = void (*)();
  using FaceIDHandler = int (*)(void*);

  static constexpr const char* kPidFile = "/tmp/AlgorithmIPC_PID";
  static constexpr const char* kProgram = "/kora7/bin/algorithm";

  static constexpr key_t kSegmentKey = 0x495043;
  static constexpr size_t kSegmentSize = 0xA29000;
  static constexpr size_t kFrameSize = 921600;  // 1280 x 720 luma
  static constexpr size_t kSlotStride = 922624;
  static constexpr int kSlotCount = 4;

  static constexpr int kResultWords = 68;
  static constexpr int kFacePartsWords = 166;
  static constexpr size_t kSetupSize = 4144;  // 1036 words
  static constexpr size_t kVersionSize = 256;
  static constexpr int kWaitPolls = 3000;

  static constexpr uint16_t kCallbackSetup = 63;
  static constexpr uint16_t kCallbackResult = 64;
  static constexpr uint16_t kCallbackFaceID = 65;

  static constexpr size_t kMaxReplies = 64;
  static constexpr size_t kMaxCallbacks = 64;
  static constexpr size_t kMaxAbandoned = 256;

  // Periods of the bring-up and wind-down (tests shorten them), and the
  // least a request waits for its reply (tests of the process itself, on a
  // loaded machine, lengthen it).
  struct Timing {
    int connectAttempts = 51;
    std::chrono::milliseconds connectInterval{100};
    std::chrono::milliseconds launchSettle{1000};
    std::chrono::milliseconds destroyPause{200};
    std::chrono::milliseconds threadClearPause{100};
    std::chrono::milliseconds leastReplyWait{0};
  };

  // Creates the socket and starts the algorithm process when its PID file
  // is missing.
  IDsmIPC();
  explicit IDsmIPC(const Timing& timing);
  // Stops the threads and detaches the segment.
  ~IDsmIPC();

  IDsmIPC(const IDsmIPC&) = delete;
  IDsmIPC& operator=(const IDsmIPC&) = delete;

  // Runs "/kora7/bin/algorithm &" (under the path root, quoted) when the
  // PID file is missing, then waits the launch period.
  void checkSrvIPC();
  // Called once, on the reader thread, when the link ends by the peer's
  // doing (closed, a read error, a packet that cannot be taken); never when
  // it is stopped. Set before start.
  void SetLinkLostHandler(std::function<void()> handler) { mLinkLost = std::move(handler); }
  // Connects and starts both threads; without a connection no thread runs
  // and every request fails at once.
  void start();
  // Stops and joins the threads that were started.
  void stop();
  // Says the count of an outage of the link still open, as stop() does,
  // without stopping anything: the shut-down's wind-down ends the process
  // without stopping the client, whose callback thread may be held in a
  // handler by a thread the shut-down has parked.
  void SayOutage();

  uint32_t getSequenceNum();
  // One look into the reply list: takes the reply with this sequence into
  // `out`; 1 when found, else 0.
  int waitResponse(uint32_t sequence, std::vector<uint8_t>* out);
  // Dispatches one callback packet to its handler.
  void handleCallback(const PacketIPC& packet);

  // Where a callback 65 wants `size` bytes of face-ID data written: the
  // packet's first data word as an offset, when the area lies inside the
  // segment.
  static std::optional<uint32_t> FaceIDOffset(const PacketIPC& packet, size_t size);
  // Decodes up to `count` little-endian words of a reply's data into `out`
  // (the rest zero); returns the number of whole words taken.
  static size_t DecodeWords(const PacketIPC& reply, int32_t* out, size_t count);

  // --- Requests --------------------------------------------------------------
  int IPC_VX_Initialize(unsigned maskA, unsigned maskB, unsigned models, unsigned faceDataSize);
  // Creates, attaches and zeroes the segment (-4 / -5 when that fails),
  // then asks the algorithm to attach it.
  int IPC_VX_Create();
  void IPC_VX_Destroy();
  int IPC_VX_IsProcessing();
  // The version text followed by a line feed; "" on failure.
  const char* IPC_VX_GetVersion();
  int IPC_VX_GetLastErrorCode();
  int IPC_VX_GetLastErrorData();
  unsigned IPC_VX_GetProcessFlags(int which);
  // The records stay valid until the next call of the same method; null
  // without a reply, all zero for an empty one.
  const uint8_t* IPC_VX_GetResultSetup();
  const int32_t* IPC_VX_GetResultDSM();
  const int32_t* IPC_VX_GetFacePartsPoints();
  // The stored event frame inside the segment, or null.
  uint8_t* IPC_VX_GetSnapshot(unsigned mask);
  void IPC_VX_SetPath_Dictionary(const char* path);
  void IPC_VX_SetCamera_ID(unsigned id);
  void IPC_VX_SetCamera_SensorUnitPixelSize(double x, double y);
  void IPC_VX_SetCamera_SensorDownscale(double downscale);
  void IPC_VX_SetCamera_LensEFL(double efl);
  void IPC_VX_SetCamera_InputImageFormat(int format);
  void IPC_VX_SetCamera_ImageFPS(double camera, double algorithm);
  void IPC_VX_SetCamera_CameraImageSize(int width, int height);
  void IPC_VX_SetCamera_InputImageSize(int width, int height);
  void IPC_VX_SetCamera_MirrorMode(int mode);
  void IPC_VX_SetVehicle_CANData(unsigned word);
  void IPC_VX_SetVehicle_WhichSideDriverSeat(int side);
  void IPC_VX_SetSetupCamera_PitchLimit(int min, int max);
  void IPC_VX_SetSetupCamera_YawLimit(int min, int max);
  void IPC_VX_SetSetupCamera_RollLimit(int min, int max);
  void IPC_VX_SetSetupCamera_FaceRect(int x, int y, int width, int height);
  void IPC_VX_SetSetupCamera_RequestConfirm();
  void IPC_VX_SetSetupFaceID_PitchLimit(int min, int max);
  void IPC_VX_SetSetupFaceID_YawLimit(int min, int max);
  void IPC_VX_SetSetupFaceID_RollLimit(int min, int max);
  void IPC_VX_SetSetupFaceID_FaceRect(int x, int y, int width, int height);
  void IPC_VX_SetSetupFaceID_RequestFeature();
  void IPC_VX_SetStandard_Pitch(int value);
  void IPC_VX_SetStandard_Yaw(int value);
  void IPC_VX_SetDrowsiness_ActiveSpeed(int value);
  void IPC_VX_SetDrowsiness_Duration(int value);
  void IPC_VX_SetDistraction_ActiveSpeed(int value);
  void IPC_VX_SetDistraction_Duration(int value);
  void IPC_VX_SetDistraction_PitchLimitUp(int value);
  void IPC_VX_SetDistraction_PitchLimitDown(int value);
  void IPC_VX_SetDistraction_YawLimitLeft(int value);
  void IPC_VX_SetDistraction_YawLimitRight(int value);
  void IPC_VX_SetGlance2Side_Duration(int value);
  void IPC_VX_SetHeaddown_ActiveSpeed(int value);
  void IPC_VX_SetHeaddown_Duration(int value);
  void IPC_VX_SetHeaddown_Limit(int value);
  void IPC_VX_SetYawn_ActiveSpeed(int value);
  void IPC_VX_SetYawn_Duration(int value);
  void IPC_VX_SetPhone_ActiveSpeed(int value);
  void IPC_VX_SetPhone_Duration(int value);
  void IPC_VX_SetSmoke_ActiveSpeed(int value);
  void IPC_VX_SetSmoke_Duration(int value);
  void IPC_VX_SetSeatbelt_ActiveSpeed(int value);
  void IPC_VX_SetSeatbelt_Duration(int value);
  void IPC_VX_SetTestMode(int on);
  // Copies the 921,600-byte image into the next slot and sends its
  // descriptor; the algorithm's result (> 0 success), 0 on failure.
  int IPC_VX_SetInputImage(const uint8_t* image, int frameNumber, unsigned flags);
  void IPC_VX_ThreadSet();
  // Then waits and detaches the segment.
  void IPC_VX_ThreadClear();
  void IPC_VX_SetCallback_NotifyResultSetup(NotifyHandler handler);
  void IPC_VX_SetCallback_NotifyResultDSM(NotifyHandler handler);
  void IPC_VX_SetCallback_RequestFaceIDs(FaceIDHandler handler, unsigned size);
  void IPC_VX_SetTestModeCalibrationRange(int a, int b);
  void IPC_VX_SetInitial_Pitch(int value);
  void IPC_VX_SetInitial_Yaw(int value);
  void IPC_VX_SetNormalModeCalibrationRange(int a, int b);

  // --- State, for the front-end and tests --------------------------------------
  bool IsConnected() const;
  // No connection to take requests: never connected, or the peer closed it.
  bool LinkDown() const;
  uint8_t* SegmentAddress() const { return mSegment.load(); }
  size_t PendingReplies() const;
  size_t PendingCallbacks() const;

  // A request identifier with its log name and polling period.
  struct RequestInfo {
    uint16_t id;
    const char* name;
    std::chrono::microseconds period;
  };

 private:
  // kLinkDown: not sent, or its wait ended, because the link is down
  // (counted into the link's outage).
  enum class Outcome { kAnswered, kNotSent, kTimedOut, kLinkDown };

  // Sends one request and waits for its reply (into `reply` when given).
  Outcome Transact(const RequestInfo& info, const uint8_t* payload, size_t size, PacketIPC* reply);
  void SendWords(const RequestInfo& info, std::initializer_list<int32_t> words);
  void SendDoubles(const RequestInfo& info, std::initializer_list<double> values);
  // The first reply word of a request with a value.
  struct WordReply {
    Outcome outcome = Outcome::kNotSent;
    bool valid = false;  // a reply with at least one data word
    uint32_t word = 0;
    uint32_t length = 0;  // the reply's data length
  };
  WordReply RequestWord(const RequestInfo& info, const uint8_t* payload, size_t size);
  // Initialize and Create: the value, or 0 after logging the failure.
  int ValueOrFailure(const RequestInfo& info, const WordReply& reply);
  // The error queries: logs the failure and returns `noReply` (not sent,
  // no answer) or `unusable` (an answer without a data word).
  int ErrorQueryFailure(const RequestInfo& info, const WordReply& reply, int noReply, int unusable);
  bool TakeReply(uint32_t sequence, std::vector<uint8_t>* out);
  // Logs a failure of the request unless its kind has failed already in
  // this outage (its next answer ends the outage).
  void LogFailure(const RequestInfo& info, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Counts a request that failed because the link is down; the first of
  // the outage is logged with `how` it failed.
  void LinkFailure(const RequestInfo& info, const char* how);
  // Logs the count of the link's outage, if one is over.
  void LinkOutageEnded();
  // The link is down: waiters in flight give up (the reader's thread).
  void MarkLinkDown();
  void DetachSegment();

  void ReaderLoop();
  void CallbackLoop();
  void Deliver(std::vector<uint8_t> packet);

  Timing mTiming;
  std::unique_ptr<IPCSock> mSock;
  std::thread mReader;
  std::thread mCallbackThread;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mLinkDown{false};
  std::function<void()> mLinkLost;
  std::atomic<uint32_t> mSequence{0};

  mutable std::mutex mReplyMutex;
  std::condition_variable mReplyArrived;
  std::deque<std::vector<uint8_t>> mReplies;
  std::set<uint32_t> mAbandoned;
  std::deque<uint32_t> mAbandonedOrder;

  mutable std::mutex mCallbackMutex;
  std::condition_variable mCallbackArrived;
  std::deque<std::vector<uint8_t>> mCallbacks;

  // One outage per request identifier (all lie below 0x46) while the link
  // is up; one for all of them while it is down.
  static constexpr size_t kRequestIds = 0x46;
  std::array<OutageLog, kRequestIds> mOutages;
  OutageLog mLinkOutage;
  OutageLog mImageRefused;
  OutageLog mNoSegment;

  std::atomic<NotifyHandler> mSetupHandler{nullptr};
  std::atomic<NotifyHandler> mResultHandler{nullptr};
  std::atomic<FaceIDHandler> mFaceIDHandler{nullptr};
  std::atomic<uint32_t> mFaceIDSize{0};

  // The segment: attached address (null until Create), guarded against
  // detaching while a frame or the face-ID data is written into it.
  mutable std::shared_mutex mSegmentMutex;
  std::atomic<uint8_t*> mSegment{nullptr};
  std::mutex mSlotMutex;
  std::deque<size_t> mSlots;

  // Reply records.
  std::array<int32_t, kResultWords> mResult{};
  std::array<int32_t, kFacePartsWords> mFaceParts{};
  std::array<uint8_t, kSetupSize> mSetup{};
  char mVersion[kVersionSize] = {};
};

#endif  // MAIN_KORA_IDSM_IPC_H_
