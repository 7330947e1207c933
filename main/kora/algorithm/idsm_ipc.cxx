/*
 * Client of the algorithm process: it launches the program when its pid file is absent, connects
 * over IPCSock and runs two threads. The reader thread sorts incoming packets by kind, queuing
 * replies for the requesting threads and callbacks for the callback thread, which calls the
 * registered handlers. Each request gets a sequence number, is sent, and waits for its reply, a
 * lost link, stop or a deadline; replies nobody waits for any more are dropped on arrival. Frames
 * and face-ID data pass through a shared memory segment that IPC_VX_Create attaches and
 * DetachSegment releases.
 */
#include "main/kora/algorithm/idsm_ipc.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/algorithm/ipc_sock.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/base/text_copy.h"
#include "platform/path_root.h"

namespace {
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Info = IDsmIPC::RequestInfo;

// A request waits for its reply period × kWaitPolls unless leastReplyWait is longer. So a kSlow
// request waits ten times as long as a kFast one, and kCreatePeriod a hundred times as long.
constexpr microseconds kFast{100};
constexpr microseconds kSlow{1000};
constexpr microseconds kCreatePeriod{10000};

// The request identifiers (low half of the command word).
constexpr Info kInitialize{0x00, "IPC_VX_Initialize", kSlow};
// The identifier goes into the request packet and, when below kRequestIds, indexes mOutages; the
// name is used in the log lines.
constexpr Info kCreate{0x01, "IPC_VX_Create", kCreatePeriod};
constexpr Info kDestroy{0x02, "IPC_VX_Destroy", kSlow};
constexpr Info kIsProcessing{0x03, "IPC_VX_IsProcessing", kFast};
constexpr Info kGetVersion{0x04, "IPC_VX_GetVersion", kSlow};
constexpr Info kGetLastErrorCode{0x05, "IPC_VX_GetLastErrorCode", kSlow};
constexpr Info kGetLastErrorData{0x06, "IPC_VX_GetLastErrorData", kSlow};
constexpr Info kGetProcessFlags{0x07, "IPC_VX_GetProcessFlags", kFast};
constexpr Info kGetResultSetup{0x08, "IPC_VX_GetResultSetup", kFast};
constexpr Info kGetResultDSM{0x09, "IPC_VX_GetResultDSM", kFast};
constexpr Info kGetFacePartsPoints{0x0a, "IPC_VX_GetFacePartsPoints", kFast};
constexpr Info kGetSnapshot{0x0b, "IPC_VX_GetSnapshot", kFast};
constexpr Info kSetPathDictionary{0x0c, "IPC_VX_SetPath_Dictionary", kFast};
constexpr Info kSetCameraID{0x0d, "IPC_VX_SetCamera_ID", kFast};
constexpr Info kSetPixelSize{0x0e, "IPC_VX_SetCamera_SensorUnitPixelSize", kFast};
constexpr Info kSetDownscale{0x0f, "IPC_VX_SetCamera_SensorDownscale", kFast};
constexpr Info kSetLensEFL{0x10, "IPC_VX_SetCamera_LensEFL", kFast};
constexpr Info kSetInputImageFormat{0x11, "IPC_VX_SetCamera_InputImageFormat", kFast};
constexpr Info kSetImageFPS{0x12, "IPC_VX_SetCamera_ImageFPS", kFast};
constexpr Info kSetCameraImageSize{0x13, "IPC_VX_SetCamera_CameraImageSize", kFast};
constexpr Info kSetInputImageSize{0x14, "IPC_VX_SetCamera_InputImageSize", kFast};
constexpr Info kSetMirrorMode{0x15, "IPC_VX_SetCamera_MirrorMode", kFast};
constexpr Info kSetCANData{0x16, "IPC_VX_SetVehicle_CANData", kFast};
constexpr Info kSetDriverSeat{0x17, "IPC_VX_SetVehicle_WhichSideDriverSeat", kFast};
constexpr Info kSetupCameraPitch{0x18, "IPC_VX_SetSetupCamera_PitchLimit", kFast};
constexpr Info kSetupCameraYaw{0x19, "IPC_VX_SetSetupCamera_YawLimit", kFast};
constexpr Info kSetupCameraRoll{0x1a, "IPC_VX_SetSetupCamera_RollLimit", kFast};
constexpr Info kSetupCameraRect{0x1b, "IPC_VX_SetSetupCamera_FaceRect", kFast};
constexpr Info kSetupCameraConfirm{0x1c, "IPC_VX_SetSetupCamera_RequestConfirm", kFast};
constexpr Info kSetupFaceIDPitch{0x1d, "IPC_VX_SetSetupFaceID_PitchLimit", kFast};
constexpr Info kSetupFaceIDYaw{0x1e, "IPC_VX_SetSetupFaceID_YawLimit", kFast};
constexpr Info kSetupFaceIDRoll{0x1f, "IPC_VX_SetSetupFaceID_RollLimit", kFast};
constexpr Info kSetupFaceIDRect{0x20, "IPC_VX_SetSetupFaceID_FaceRect", kFast};
constexpr Info kSetupFaceIDFeature{0x21, "IPC_VX_SetSetupFaceID_RequestFeature", kFast};
constexpr Info kStandardPitch{0x22, "IPC_VX_SetStandard_Pitch", kFast};
constexpr Info kStandardYaw{0x23, "IPC_VX_SetStandard_Yaw", kFast};
constexpr Info kDrowsinessSpeed{0x24, "IPC_VX_SetDrowsiness_ActiveSpeed", kFast};
constexpr Info kDrowsinessDuration{0x25, "IPC_VX_SetDrowsiness_Duration", kFast};
constexpr Info kDistractionSpeed{0x26, "IPC_VX_SetDistraction_ActiveSpeed", kFast};
constexpr Info kDistractionDuration{0x27, "IPC_VX_SetDistraction_Duration", kFast};
constexpr Info kDistractionPitchUp{0x28, "IPC_VX_SetDistraction_PitchLimitUp", kFast};
constexpr Info kDistractionPitchDown{0x29, "IPC_VX_SetDistraction_PitchLimitDown", kFast};
constexpr Info kDistractionYawLeft{0x2a, "IPC_VX_SetDistraction_YawLimitLeft", kFast};
constexpr Info kDistractionYawRight{0x2b, "IPC_VX_SetDistraction_YawLimitRight", kFast};
constexpr Info kGlance2SideDuration{0x2c, "IPC_VX_SetGlance2Side_Duration", kFast};
constexpr Info kHeaddownSpeed{0x2d, "IPC_VX_SetHeaddown_ActiveSpeed", kFast};
constexpr Info kHeaddownDuration{0x2e, "IPC_VX_SetHeaddown_Duration", kFast};
constexpr Info kHeaddownLimit{0x2f, "IPC_VX_SetHeaddown_Limit", kFast};
constexpr Info kYawnSpeed{0x30, "IPC_VX_SetYawn_ActiveSpeed", kFast};
constexpr Info kYawnDuration{0x31, "IPC_VX_SetYawn_Duration", kFast};
constexpr Info kPhoneSpeed{0x32, "IPC_VX_SetPhone_ActiveSpeed", kFast};
constexpr Info kPhoneDuration{0x33, "IPC_VX_SetPhone_Duration", kFast};
constexpr Info kSmokeSpeed{0x34, "IPC_VX_SetSmoke_ActiveSpeed", kFast};
constexpr Info kSmokeDuration{0x35, "IPC_VX_SetSmoke_Duration", kFast};
constexpr Info kSeatbeltSpeed{0x36, "IPC_VX_SetSeatbelt_ActiveSpeed", kFast};
constexpr Info kSeatbeltDuration{0x37, "IPC_VX_SetSeatbelt_Duration", kFast};
constexpr Info kTestMode{0x38, "IPC_VX_SetTestMode", kFast};
constexpr Info kSetInputImage{0x39, "IPC_VX_SetInputImage", kFast};
constexpr Info kThreadSet{0x3a, "IPC_VX_ThreadSet", kSlow};
constexpr Info kThreadClear{0x3b, "IPC_VX_ThreadClear", kSlow};
constexpr Info kRegisterSetup{0x3c, "IPC_VX_SetCallback_NotifyResultSetup", kFast};
constexpr Info kRegisterDSM{0x3d, "IPC_VX_SetCallback_NotifyResultDSM", kFast};
constexpr Info kRegisterFaceIDs{0x3e, "IPC_VX_SetCallback_RequestFaceIDs", kFast};
constexpr Info kTestModeRange{0x42, "IPC_VX_SetTestMode CalibrationRange", kFast};
constexpr Info kInitialPitch{0x43, "IPC_VX_SetInitial_Pitch", kFast};
constexpr Info kInitialYaw{0x44, "IPC_VX_SetInitial_Yaw", kFast};
constexpr Info kNormalModeRange{0x45, "IPC_VX_SetNormalMode CalibrationRange", kFast};
}  // namespace

IDsmIPC::IDsmIPC() : IDsmIPC(Timing()) {}

// The close handler marks the link down so threads waiting in Transact wake at once; the algorithm
// process is then launched if it is not running.
IDsmIPC::IDsmIPC(const Timing& timing) : mTiming(timing), mSock(new IPCSock(SOCK_MODE_CLIENT)) {
  mSock->SetCloseHandler([this] { MarkLinkDown(); });
  checkSrvIPC();
}

IDsmIPC::~IDsmIPC() {
  stop();
  DetachSegment();
}

void IDsmIPC::checkSrvIPC() {
  // A present pid file is taken as a running algorithm. Otherwise the quoted program path is
  // started in the background through the shell, and the constructor sleeps launchSettle before
  // going on.
  const std::string pidFile = PathRoot::Resolve(kPidFile);
  if (access(pidFile.c_str(), F_OK) == 0) return;
  const std::string command = ShellQuote(PathRoot::Resolve(kProgram)) + " &";
  const int status = system(command.c_str());
  DeviceDebug::Print(DeviceDebug::White, "algorithm started (%s): %d%s\n", command.c_str(), status, "");
  std::this_thread::sleep_for(mTiming.launchSettle);
}

void IDsmIPC::start() {
  // An uninitialised socket is initialised here and start returns without connecting, so start
  // must be called again to connect.
  if (!mSock->isInit()) {
    mSock->initSock();
    DeviceDebug::Print(DeviceDebug::Red, "msock(IDsmIPC) is not initialize%s\n", "");
    return;
  }
  // With the threads already running, a second start does nothing.
  if (mReader.joinable()) return;
  bool connected = false;
  // Up to connectAttempts tries are made, sleeping connectInterval between them, with
  // connectInterval passed to each connectIPC call.
  for (int attempt = 0; attempt < mTiming.connectAttempts && !connected; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(mTiming.connectInterval);
    connected = mSock->connectIPC(mTiming.connectInterval);
  }
  if (!connected) {
    DeviceDebug::Print(DeviceDebug::Red, "connect fail IDsmIPC%s\n", "");
    return;
  }
  DeviceDebug::Print(DeviceDebug::White, "IDsmIPC connect sock.. OK!!%s\n", "");
  // The flags are cleared before the threads start, so neither loop exits at once and Transact
  // does not refuse requests as link down. The failure count of a previous outage is logged here.
  mStop.store(false);
  mLinkDown.store(false);
  LinkOutageEnded();
  mReader = std::thread(&IDsmIPC::ReaderLoop, this);
  mCallbackThread = std::thread(&IDsmIPC::CallbackLoop, this);
}

void IDsmIPC::stop() {
  if (mSock->isInit()) {
    // mStop is set before the socket and both condition variables are woken. Each notify is made
    // under its mutex, so a thread between checking its condition and waiting cannot miss it.
    mStop.store(true);
    mSock->wake();
    {
      std::lock_guard<std::mutex> lock(mCallbackMutex);
      mCallbackArrived.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mReplyMutex);
      mReplyArrived.notify_all();
    }
    // Threads exist only after start found the socket initialised.
    if (mReader.joinable()) mReader.join();
    if (mCallbackThread.joinable()) mCallbackThread.join();
  }
  // What the link's outage cost is said before the client goes.
  LinkOutageEnded();
}

void IDsmIPC::SayOutage() { LinkOutageEnded(); }

bool IDsmIPC::IsConnected() const { return mSock->isConnected(); }

// The link counts as down when the reader marked it so or when the socket reports no connection.
bool IDsmIPC::LinkDown() const { return mLinkDown.load() || !mSock->isConnected(); }

// fetch_add gives each caller a distinct number, also across threads; the number wraps after 2^32
// requests.
uint32_t IDsmIPC::getSequenceNum() { return mSequence.fetch_add(1); }

size_t IDsmIPC::PendingReplies() const {
  std::lock_guard<std::mutex> lock(mReplyMutex);
  return mReplies.size();
}

size_t IDsmIPC::PendingCallbacks() const {
  std::lock_guard<std::mutex> lock(mCallbackMutex);
  return mCallbacks.size();
}

// --- Threads -----------------------------------------------------------------

void IDsmIPC::ReaderLoop() {
  pthread_setname_np(pthread_self(), "DSMIPC_READ");
  const char* ended = "";
  while (!mStop.load()) {
    // A poll error ends the loop; any result other than input just polls again.
    const int polled = mSock->pollIPC();
    if (polled == IPCSock::kPollError) {
      ended = "KORA IPC POLL_ERROR";
      break;
    }
    if (polled != IPCSock::kPollInput) continue;
    if (mSock->readIPC() == -1) {
      ended = "readIPC";
      break;
    }
    // Reading goes on until IPCSock holds a whole packet.
    if (!mSock->isPacketDone()) continue;
    // Sized to the packet, not to the largest one: 64 KiB zeroed for every
    // result (about ten a second) for packets of a few hundred bytes.
    std::vector<uint8_t> packet(std::min(mSock->bufferedIPC(), PacketIPC::kBufferSize));
    const size_t size = mSock->getBufferIPC(packet.data(), packet.size());
    // A packet shorter than PacketIPC::kOverhead is dropped and reading continues.
    if (size < PacketIPC::kOverhead) {
      DeviceDebug::Print(DeviceDebug::Red, "IDsmIPC connectIPC() lBuffLen Err %d \n%s", static_cast<int>(size), "");
      continue;
    }
    packet.resize(size);
    Deliver(std::move(packet));
  }
  // A requested stop is not a lost link: no waiter is failed and mLinkLost is not called.
  if (mStop.load()) {
    DeviceDebug::Print(DeviceDebug::White, "KORA IPC mStop%s\n", "");
    return;
  }
  // The link is gone: waiters give up at once, before anything is logged
  // (a closed connection told them already).
  MarkLinkDown();
  DeviceDebug::Print(DeviceDebug::Red, "%s%s\n", ended, "");
  // mLinkLost runs on the reader thread, after the link has been marked down.
  if (mLinkLost) mLinkLost();
}

void IDsmIPC::MarkLinkDown() {
  // The flag is set under mReplyMutex, so a Transact waiter cannot check its predicate, miss this
  // store and then sleep through the notify.
  std::lock_guard<std::mutex> lock(mReplyMutex);
  mLinkDown.store(true);
  mReplyArrived.notify_all();
}

void IDsmIPC::Deliver(std::vector<uint8_t> packet) {
  // The sequence sits at byte 4 and the command at byte 8, both little-endian; the command's high
  // half is the packet kind and its low half the identifier.
  const uint32_t sequence = bytecodec::GetLe32(packet.data() + 4);
  const uint32_t command = bytecodec::GetLe32(packet.data() + 8);
  switch (command >> 16) {
    case PacketIPC::kKindReply: {
      std::lock_guard<std::mutex> lock(mReplyMutex);
      // A reply whose waiter gave up is dropped, and its sequence leaves the set.
      if (mAbandoned.erase(sequence) > 0) {
        DeviceDebug::Print(DeviceDebug::Red, "IDsmIPC late reply %u (command %X) dropped%s\n", sequence, command, "");
        return;
      }
      // At most kMaxReplies replies wait unclaimed; the oldest is dropped to make room for the new
      // one.
      if (mReplies.size() >= kMaxReplies) {
        const uint32_t oldest = bytecodec::GetLe32(mReplies.front().data() + 4);
        DeviceDebug::Print(DeviceDebug::Red, "IDsmIPC reply list full: reply %u dropped%s\n", oldest, "");
        mReplies.pop_front();
      }
      mReplies.push_back(std::move(packet));
      // notify_all is used because several Transact threads may be waiting, each for its own
      // sequence.
      mReplyArrived.notify_all();
      return;
    }
    case PacketIPC::kKindCallback: {
      std::lock_guard<std::mutex> lock(mCallbackMutex);
      // When the list is full, the arriving callback is dropped rather than the oldest one.
      if (mCallbacks.size() >= kMaxCallbacks) {
        DeviceDebug::Print(DeviceDebug::Red, "IDsmIPC callback list full: callback %u dropped%s\n", command & 0xFFFF,
                           "");
        return;
      }
      mCallbacks.push_back(std::move(packet));
      // The callback thread is the only consumer, so notify_one is enough.
      mCallbackArrived.notify_one();
      return;
    }
    default:
      DeviceDebug::Print(DeviceDebug::Red, "Don't know lCmdtype %X\n%s", command & 0xFFFF0000u, "");
      return;
  }
}

void IDsmIPC::CallbackLoop() {
  pthread_setname_np(pthread_self(), "DSMIPC_callback");
  while (true) {
    std::vector<uint8_t> bytes;
    {
      std::unique_lock<std::mutex> lock(mCallbackMutex);
      // Stop wins over queued callbacks: any still queued are not handled.
      mCallbackArrived.wait(lock, [this] { return mStop.load() || !mCallbacks.empty(); });
      if (mStop.load()) return;
      bytes = std::move(mCallbacks.front());
      mCallbacks.pop_front();
    }
    // Parsing and handling happen outside mCallbackMutex, so a slow handler does not hold up
    // Deliver on the reader thread.
    PacketIPC packet;
    if (IPCSock::copyBuff2Packet(bytes.data(), bytes.size(), &packet) < 0) continue;
    handleCallback(packet);
  }
}

std::optional<uint32_t> IDsmIPC::FaceIDOffset(const PacketIPC& packet, size_t size) {
  // The first four data bytes give the offset. The bound is tested as size > kSegmentSize - offset
  // only after offset <= kSegmentSize, so the subtraction cannot wrap. For example, offset
  // kSegmentSize - 10 with size 20 is refused.
  if (packet.data.size() < 4) return std::nullopt;
  const uint32_t offset = bytecodec::GetLe32(packet.data.data());
  if (offset > kSegmentSize || size > kSegmentSize - offset) return std::nullopt;
  return offset;
}

void IDsmIPC::handleCallback(const PacketIPC& packet) {
  switch (packet.Id()) {
    case kCallbackResult:
      // Result and setup handlers are called without arguments; the packet's data is not used.
      if (NotifyHandler handler = mResultHandler.load()) handler();
      return;
    case kCallbackSetup:
      if (NotifyHandler handler = mSetupHandler.load()) handler();
      return;
    case kCallbackFaceID: {
      FaceIDHandler handler = mFaceIDHandler.load();
      // The shared lock is held through the handler call, so DetachSegment, which takes it
      // exclusively, cannot unmap the segment while the handler uses the pointer.
      std::shared_lock<std::shared_mutex> segment(mSegmentMutex);
      uint8_t* base = mSegment.load();
      if (handler == nullptr || base == nullptr) return;
      const size_t size = mFaceIDSize.load();
      const std::optional<uint32_t> offset = FaceIDOffset(packet, size);
      if (!offset) {
        DeviceDebug::Print(DeviceDebug::Red, "face ID request refused: %zu bytes at offset %u leave the segment%s\n",
                           size, packet.data.size() >= 4 ? bytecodec::GetLe32(packet.data.data()) : 0u, "");
        return;
      }
      handler(base + *offset);
      return;
    }
    default:
      DeviceDebug::Print(DeviceDebug::Red, "Not defined Callback ID%s\n", "");
      return;
  }
}

// --- Request and reply -----------------------------------------------------

int IDsmIPC::waitResponse(uint32_t sequence, std::vector<uint8_t>* out) {
  // Looks once without waiting: it returns 1 when the reply is queued (and takes it), 0 otherwise.
  std::lock_guard<std::mutex> lock(mReplyMutex);
  return TakeReply(sequence, out) ? 1 : 0;
}

bool IDsmIPC::TakeReply(uint32_t sequence, std::vector<uint8_t>* out) {
  // Searches linearly by the sequence at byte 4, and callers must hold mReplyMutex. A matching
  // reply is moved out and erased.
  for (auto it = mReplies.begin(); it != mReplies.end(); ++it) {
    if (bytecodec::GetLe32(it->data() + 4) == sequence) {
      *out = std::move(*it);
      mReplies.erase(it);
      return true;
    }
  }
  return false;
}

IDsmIPC::Outcome IDsmIPC::Transact(const RequestInfo& info, const uint8_t* payload, size_t size, PacketIPC* reply) {
  // The sequence is drawn before the link check, so a refused request still uses up a number.
  const uint32_t sequence = getSequenceNum();
  if (LinkDown()) {
    LinkFailure(info, "writeIPC Err");
    return Outcome::kLinkDown;
  }
  PacketIPC request = PacketIPC::Request(sequence, info.id, payload, size);
  std::vector<uint8_t> buffer(request.Size());
  if (IPCSock::copyPacket2Buff(request, buffer.data(), buffer.size()) < 0) {
    LogFailure(info, "%s writeIPC Err%s\n", info.name, "");
    return Outcome::kNotSent;
  }
  // A connected stream socket fails a send only when the peer is gone
  // (its reader is about to see the close).
  if (!mSock->writeIPC(buffer.data(), buffer.size())) {
    LinkFailure(info, "writeIPC Err");
    return Outcome::kLinkDown;
  }

  // The deadline is period × kWaitPolls, but never shorter than leastReplyWait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::max<std::chrono::steady_clock::duration>(info.period * kWaitPolls, mTiming.leastReplyWait);
  std::vector<uint8_t> bytes;
  bool found = false;
  {
    std::unique_lock<std::mutex> lock(mReplyMutex);
    // The predicate takes the reply itself on each wake-up (from Deliver, MarkLinkDown or stop).
    // The reply therefore leaves the list in the same lock hold that found it.
    mReplyArrived.wait_until(lock, deadline, [&] {
      found = TakeReply(sequence, &bytes);
      return found || mLinkDown.load() || mStop.load();
    });
    if (!found) {
      // A reply that still comes is freed on arrival.
      mAbandoned.insert(sequence);
      mAbandonedOrder.push_back(sequence);
      // Abandoned sequences are kept in order up to kMaxAbandoned, and past that the oldest is
      // forgotten. A late reply to a forgotten sequence is then queued like any other.
      if (mAbandonedOrder.size() > kMaxAbandoned) {
        mAbandoned.erase(mAbandonedOrder.front());
        mAbandonedOrder.pop_front();
      }
    }
  }
  if (!found) {
    // A request in flight when the peer went belongs to the link's outage,
    // also when its wait ran out before the reader read the close.
    if (mLinkDown.load() || mSock->PeerGone()) {
      LinkFailure(info, "connection lost");
      return Outcome::kLinkDown;
    }
    // Stop and timeout both return kTimedOut and are logged per request type through LogFailure.
    if (mStop.load()) {
      LogFailure(info, "%s connection lost%s\n", info.name, "");
    } else {
      LogFailure(info, "%s wait Timeout %d\n%s", info.name, kWaitPolls, "");
    }
    return Outcome::kTimedOut;
  }
  // Ids at or above kRequestIds have no outage counter. For the others, the first answer after
  // failures logs how many there were.
  if (const uint64_t failures = info.id < kRequestIds ? mOutages[info.id].Ended() : 0) {
    DeviceDebug::Print(DeviceDebug::White, "%s answered again after %llu failures%s\n", info.name,
                       static_cast<unsigned long long>(failures), "");
  }
  // An unparsable reply still counts as answered; start 0 makes every start-mark check in the
  // callers fail.
  if (reply != nullptr && IPCSock::copyBuff2Packet(bytes.data(), bytes.size(), reply) < 0) {
    reply->start = 0;  // unparsable
  }
  return Outcome::kAnswered;
}

IDsmIPC::WordReply IDsmIPC::RequestWord(const RequestInfo& info, const uint8_t* payload, size_t size) {
  PacketIPC reply;
  WordReply result;
  result.outcome = Transact(info, payload, size, &reply);
  if (result.outcome != Outcome::kAnswered) return result;
  result.length = reply.length;
  // length is kept even for an unusable reply so ErrorQueryFailure can log it; valid needs the
  // start mark and at least one whole word.
  if (reply.start == PacketIPC::kStartMark && reply.length >= 4) {
    result.valid = true;
    result.word = bytecodec::GetLe32(reply.data.data());
  }
  return result;
}

int IDsmIPC::ValueOrFailure(const RequestInfo& info, const WordReply& reply) {
  // Failure yields 0. Only an answered but unusable reply is logged here, since Transact already
  // logged the other failures.
  if (reply.valid) return static_cast<int>(reply.word);
  if (reply.outcome == Outcome::kAnswered) {
    DeviceDebug::Print(DeviceDebug::Red, "DSM %s Err %d %d \n%s", info.name, 0, 0, "");
  }
  return 0;
}

int IDsmIPC::ErrorQueryFailure(const RequestInfo& info, const WordReply& reply, int noReply, int unusable) {
  // noReply covers no answer and unusable covers an answer without a word, so each query picks its
  // own values; GetLastErrorData, for example, gives -1 and 0.
  if (reply.outcome != Outcome::kAnswered) return noReply;
  DeviceDebug::Print(DeviceDebug::Red, "%s Err Data Length %d %d \n%s", info.name, static_cast<int>(reply.length), 0,
                     "");
  return unusable;
}

size_t IDsmIPC::DecodeWords(const PacketIPC& reply, int32_t* out, size_t count) {
  // Words missing from a short reply are written as 0. For example, count 68 with 40 data bytes
  // decodes 10 words, zeroes out[10..67] and returns 10.
  const size_t words = std::min(count, reply.data.size() / 4);
  for (size_t i = 0; i < count; ++i) {
    out[i] = i < words ? static_cast<int32_t>(bytecodec::GetLe32(reply.data.data() + 4 * i)) : 0;
  }
  return words;
}

void IDsmIPC::SendWords(const RequestInfo& info, std::initializer_list<int32_t> words) {
  // The payload has room for four words, the most any setter here sends.
  uint8_t payload[16];
  ByteWriter writer(payload, sizeof(payload));
  for (int32_t word : words) writer.Le32(static_cast<uint32_t>(word));
  Transact(info, payload, writer.position(), nullptr);
}

void IDsmIPC::SendDoubles(const RequestInfo& info, std::initializer_list<double> values) {
  uint8_t payload[16];
  ByteWriter writer(payload, sizeof(payload));
  for (double value : values) {
    uint64_t bits;
    // Each double goes as its 64-bit pattern, little-endian; 16 bytes fit the two values the
    // widest caller passes.
    std::memcpy(&bits, &value, sizeof(bits));
    writer.Le64(bits);
  }
  Transact(info, payload, writer.position(), nullptr);
}

// --- Requests with a value -------------------------------------------------

int IDsmIPC::IPC_VX_Initialize(unsigned maskA, unsigned maskB, unsigned models, unsigned faceDataSize) {
  uint8_t payload[16];
  ByteWriter writer(payload, sizeof(payload));
  // The four arguments go as little-endian words in this order; the reply word is returned, or 0
  // when there is none.
  writer.Le32(maskA);
  writer.Le32(maskB);
  writer.Le32(models);
  writer.Le32(faceDataSize);
  return ValueOrFailure(kInitialize, RequestWord(kInitialize, payload, sizeof(payload)));
}

int IDsmIPC::IPC_VX_Create() {
  // The segment is attached once and reused by later calls. If the key has no segment, one is
  // created with mode 0600, and it is zeroed on attach. -4 and -5 report shmget and shmat
  // failures, before any request is sent.
  if (mSegment.load() == nullptr) {
    const int id = shmget(kSegmentKey, kSegmentSize, IPC_CREAT | 0600);
    if (id < 0) {
      DeviceDebug::Print(DeviceDebug::Red, "shmget failed: %s%s\n", strerror(errno), "");
      return -4;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      DeviceDebug::Print(DeviceDebug::Red, "shmat failed: %s%s\n", strerror(errno), "");
      return -5;
    }
    std::memset(address, 0, kSegmentSize);
    // The segment is published under the exclusive lock, so holders of the shared lock see either
    // no segment or this one.
    std::unique_lock<std::shared_mutex> segment(mSegmentMutex);
    mSegment.store(static_cast<uint8_t*>(address));
  }
  {
    std::lock_guard<std::mutex> lock(mSlotMutex);
    mSlots.clear();
    // Slots restart at offsets 0, kSlotStride, 2·kSlotStride and so on, for kSlotCount slots, also
    // on a repeated Create.
    for (int slot = 0; slot < kSlotCount; ++slot) mSlots.push_back(slot * kSlotStride);
  }
  return ValueOrFailure(kCreate, RequestWord(kCreate, nullptr, 0));
}

void IDsmIPC::IPC_VX_Destroy() {
  // Destroy is sent, then destroyPause passes before the segment is detached, whatever the
  // outcome.
  Transact(kDestroy, nullptr, 0, nullptr);
  std::this_thread::sleep_for(mTiming.destroyPause);
  DetachSegment();
}

int IDsmIPC::IPC_VX_IsProcessing() {
  PacketIPC reply;
  if (Transact(kIsProcessing, nullptr, 0, &reply) != Outcome::kAnswered) return 0;
  if (reply.start != PacketIPC::kStartMark || reply.length == 0) return 0;
  // The first data byte is the answer; no answer or an empty reply gives 0.
  return reply.data[0];
}

const char* IDsmIPC::IPC_VX_GetVersion() {
  // The buffer is cleared first so every failure returns an empty string.
  mVersion[0] = '\0';
  PacketIPC reply;
  if (Transact(kGetVersion, nullptr, 0, &reply) != Outcome::kAnswered) return mVersion;
  if (reply.start != PacketIPC::kStartMark || reply.length == 0) {
    DeviceDebug::Print(DeviceDebug::Red, "IPC_VX_GetVersion Err %d\n%s", 0, "");
    return mVersion;
  }
  // The source is capped at kVersionSize - 2 bytes to leave room for the newline and terminator
  // appended below. The string lives in mVersion and is overwritten by the next call.
  const size_t length = CopyField(mVersion, kVersionSize - 1, reinterpret_cast<const char*>(reply.data.data()),
                                  std::min<size_t>(reply.length, kVersionSize - 2));
  mVersion[length] = '\n';
  mVersion[length + 1] = '\0';
  return mVersion;
}

int IDsmIPC::IPC_VX_GetLastErrorCode() {
  const WordReply reply = RequestWord(kGetLastErrorCode, nullptr, 0);
  if (reply.valid) return static_cast<int32_t>(reply.word);
  return ErrorQueryFailure(kGetLastErrorCode, reply, -1, -1);
}

int IDsmIPC::IPC_VX_GetLastErrorData() {
  const WordReply reply = RequestWord(kGetLastErrorData, nullptr, 0);
  if (reply.valid) return static_cast<int32_t>(reply.word);
  return ErrorQueryFailure(kGetLastErrorData, reply, -1, 0);
}

unsigned IDsmIPC::IPC_VX_GetProcessFlags(int which) {
  uint8_t payload[4];
  // `which` is sent as one little-endian word; any failure gives 0.
  bytecodec::PutLe32(payload, static_cast<uint32_t>(which));
  const WordReply reply = RequestWord(kGetProcessFlags, payload, sizeof(payload));
  if (reply.valid) return reply.word;
  return static_cast<unsigned>(ErrorQueryFailure(kGetProcessFlags, reply, 0, 0));
}

const uint8_t* IDsmIPC::IPC_VX_GetResultSetup() {
  PacketIPC reply;
  if (Transact(kGetResultSetup, nullptr, 0, &reply) != Outcome::kAnswered) return nullptr;
  if (reply.start != PacketIPC::kStartMark) return nullptr;
  // mSetup is zeroed before copying, so a shorter reply leaves the rest 0 and a longer one is cut.
  // The returned pointer points into mSetup, which the next call reuses.
  mSetup.fill(0);
  if (!reply.data.empty()) {
    std::memcpy(mSetup.data(), reply.data.data(), std::min(mSetup.size(), reply.data.size()));
  }
  return mSetup.data();
}

const int32_t* IDsmIPC::IPC_VX_GetResultDSM() {
  PacketIPC reply;
  if (Transact(kGetResultDSM, nullptr, 0, &reply) != Outcome::kAnswered) return nullptr;
  if (reply.start != PacketIPC::kStartMark) return nullptr;
  // The returned pointer points into mResult and stays valid until the next call overwrites it.
  DecodeWords(reply, mResult.data(), mResult.size());
  return mResult.data();
}

const int32_t* IDsmIPC::IPC_VX_GetFacePartsPoints() {
  PacketIPC reply;
  if (Transact(kGetFacePartsPoints, nullptr, 0, &reply) != Outcome::kAnswered) return nullptr;
  if (reply.start != PacketIPC::kStartMark) return nullptr;
  DecodeWords(reply, mFaceParts.data(), mFaceParts.size());
  return mFaceParts.data();
}

uint8_t* IDsmIPC::IPC_VX_GetSnapshot(unsigned mask) {
  uint8_t payload[4];
  bytecodec::PutLe32(payload, mask);
  PacketIPC reply;
  if (Transact(kGetSnapshot, payload, sizeof(payload), &reply) != Outcome::kAnswered) return nullptr;
  if (reply.start != PacketIPC::kStartMark) return nullptr;
  uint8_t* base = mSegment.load();
  if (base == nullptr) return nullptr;
  // A reply without a word gives offset 0; the check keeps a whole kFrameSize frame inside the
  // segment.
  const uint32_t offset = reply.length >= 4 ? bytecodec::GetLe32(reply.data.data()) : 0;
  if (offset > kSegmentSize - kFrameSize) {
    DeviceDebug::Print(DeviceDebug::Red, "IPC_VX_GetSnapshot offset %u leaves the segment%s\n", offset, "");
    return nullptr;
  }
  return base + offset;
}

int IDsmIPC::IPC_VX_SetInputImage(const uint8_t* image, int frameNumber, unsigned flags) {
  size_t offset;
  {
    std::lock_guard<std::mutex> lock(mSlotMutex);
    // With no segment or no slots (before Create, or after a detach) the call returns 0, and
    // mNoSegment gates the log line.
    if (mSlots.empty() || mSegment.load() == nullptr) {
      if (mNoSegment.Failed()) DeviceDebug::Print(DeviceDebug::Red, "mIPCSharedMemPtr is NULL%s\n", "");
      return 0;
    }
    mNoSegment.Ended();
    // Slots rotate: the front offset is used and moved to the back, so with two slots 0 and S the
    // calls use 0, S, 0, S.
    offset = mSlots.front();
    mSlots.pop_front();
    mSlots.push_back(offset);
  }
  // A null image returns 0 after the rotation has already advanced.
  if (image == nullptr) return 0;
  {
    // The frame is copied under the shared lock, so a detach cannot unmap the segment during the
    // copy.
    std::shared_lock<std::shared_mutex> segment(mSegmentMutex);
    uint8_t* base = mSegment.load();
    if (base == nullptr) {
      DeviceDebug::Print(DeviceDebug::Red, "mIPCSharedMemPtr is NULL%s\n", "");
      return 0;
    }
    std::memcpy(base + offset, image, kFrameSize);
  }
  // The payload is the offset, the frame number and the flags, one little-endian word each.
  uint8_t payload[12];
  ByteWriter writer(payload, sizeof(payload));
  writer.Le32(static_cast<uint32_t>(offset));
  writer.Le32(static_cast<uint32_t>(frameNumber));
  writer.Le32(flags);
  const WordReply reply = RequestWord(kSetInputImage, payload, sizeof(payload));
  // Failures to send, and a link lost on the way, are logged by Transact.
  if (reply.outcome == Outcome::kNotSent || reply.outcome == Outcome::kLinkDown) return 0;
  // A reply word of 0 is a refusal, logged as mImageRefused allows; the first acceptance after
  // refusals reports how many there were.
  if (reply.word == 0) {
    if (mImageRefused.Failed()) {
      DeviceDebug::Print(DeviceDebug::Red, "IPC_VX_SetInputImage lResult Err %d %d\n%s", 0,
                         static_cast<int>(reply.length), "");
    }
  } else if (const uint64_t refused = mImageRefused.Ended()) {
    DeviceDebug::Print(DeviceDebug::White, "IPC_VX_SetInputImage accepted again after %llu refusals%s\n",
                       static_cast<unsigned long long>(refused), "");
  }
  return static_cast<int>(reply.word);
}

void IDsmIPC::IPC_VX_ThreadClear() {
  // Works like Destroy: the request is sent, threadClearPause passes, then the segment is
  // detached.
  Transact(kThreadClear, nullptr, 0, nullptr);
  std::this_thread::sleep_for(mTiming.threadClearPause);
  DeviceDebug::Print(DeviceDebug::White, " IPC_VX_ThreadClear %s\n", "");
  DetachSegment();
}

void IDsmIPC::LogFailure(const RequestInfo& info, const char* format, ...) {
  // Ids at or above kRequestIds are always logged; others only when their outage counter's
  // Failed() allows. The formatted line is cut at 255 characters.
  if (info.id < kRequestIds && !mOutages[info.id].Failed()) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  DeviceDebug::Print(DeviceDebug::Red, "%s", line);
}

void IDsmIPC::LinkFailure(const RequestInfo& info, const char* how) {
  // All requests share one link outage, so a down link is logged through mLinkOutage rather than
  // per request type.
  if (mLinkOutage.Failed()) {
    DeviceDebug::Print(DeviceDebug::Red, "%s %s: algorithm link down, every request fails until it is back%s\n",
                       info.name, how, "");
  }
}

void IDsmIPC::LinkOutageEnded() {
  if (const uint64_t failures = mLinkOutage.Ended()) {
    DeviceDebug::Print(DeviceDebug::White, "algorithm link: %llu requests failed while it was down%s\n",
                       static_cast<unsigned long long>(failures), "");
  }
}

void IDsmIPC::DetachSegment() {
  // The exclusive lock waits for face-ID handlers and frame copies that hold the shared lock.
  // mSlotMutex is taken inside it, so code nesting both must keep this order. Emptied slots make
  // SetInputImage return 0 until Create runs again.
  std::unique_lock<std::shared_mutex> segment(mSegmentMutex);
  uint8_t* base = mSegment.exchange(nullptr);
  if (base != nullptr) shmdt(base);
  std::lock_guard<std::mutex> lock(mSlotMutex);
  mSlots.clear();
}

// --- Requests without a value ------------------------------------------------

void IDsmIPC::IPC_VX_SetPath_Dictionary(const char* path) {
  // The length is capped at kMaxLength and excludes the terminator; a null path sends an empty
  // payload.
  const size_t length = path == nullptr ? 0 : strnlen(path, PacketIPC::kMaxLength);
  Transact(kSetPathDictionary, reinterpret_cast<const uint8_t*>(path), length, nullptr);
}

void IDsmIPC::IPC_VX_SetCallback_NotifyResultSetup(NotifyHandler handler) {
  // The handler is stored before the request, so a callback arriving right after registration
  // finds it.
  mSetupHandler.store(handler);
  Transact(kRegisterSetup, nullptr, 0, nullptr);
}

void IDsmIPC::IPC_VX_SetCallback_NotifyResultDSM(NotifyHandler handler) {
  mResultHandler.store(handler);
  Transact(kRegisterDSM, nullptr, 0, nullptr);
}

void IDsmIPC::IPC_VX_SetCallback_RequestFaceIDs(FaceIDHandler handler, unsigned size) {
  mFaceIDHandler.store(handler);
  // The size bounds the face-ID area that FaceIDOffset checks against the segment, and it is also
  // sent to the algorithm.
  mFaceIDSize.store(size);
  DeviceDebug::Print(DeviceDebug::White, "dsm face id SIZE : %d\n%s", static_cast<int>(size), "");
  SendWords(kRegisterFaceIDs, {static_cast<int32_t>(size)});
}

// Each setter sends its arguments in order and waits for the reply, which it ignores; a failure
// shows up only in Transact's logging.
void IDsmIPC::IPC_VX_SetCamera_ID(unsigned id) { SendWords(kSetCameraID, {static_cast<int32_t>(id)}); }
void IDsmIPC::IPC_VX_SetCamera_SensorUnitPixelSize(double x, double y) { SendDoubles(kSetPixelSize, {x, y}); }
void IDsmIPC::IPC_VX_SetCamera_SensorDownscale(double downscale) { SendDoubles(kSetDownscale, {downscale}); }
void IDsmIPC::IPC_VX_SetCamera_LensEFL(double efl) { SendDoubles(kSetLensEFL, {efl}); }
void IDsmIPC::IPC_VX_SetCamera_InputImageFormat(int format) { SendWords(kSetInputImageFormat, {format}); }
void IDsmIPC::IPC_VX_SetCamera_ImageFPS(double camera, double algorithm) {
  SendDoubles(kSetImageFPS, {camera, algorithm});
}
void IDsmIPC::IPC_VX_SetCamera_CameraImageSize(int width, int height) {
  SendWords(kSetCameraImageSize, {width, height});
}
void IDsmIPC::IPC_VX_SetCamera_InputImageSize(int width, int height) { SendWords(kSetInputImageSize, {width, height}); }
void IDsmIPC::IPC_VX_SetCamera_MirrorMode(int mode) { SendWords(kSetMirrorMode, {mode}); }
void IDsmIPC::IPC_VX_SetVehicle_CANData(unsigned word) { SendWords(kSetCANData, {static_cast<int32_t>(word)}); }
void IDsmIPC::IPC_VX_SetVehicle_WhichSideDriverSeat(int side) { SendWords(kSetDriverSeat, {side}); }
void IDsmIPC::IPC_VX_SetSetupCamera_PitchLimit(int min, int max) { SendWords(kSetupCameraPitch, {min, max}); }
void IDsmIPC::IPC_VX_SetSetupCamera_YawLimit(int min, int max) { SendWords(kSetupCameraYaw, {min, max}); }
void IDsmIPC::IPC_VX_SetSetupCamera_RollLimit(int min, int max) { SendWords(kSetupCameraRoll, {min, max}); }
void IDsmIPC::IPC_VX_SetSetupCamera_FaceRect(int x, int y, int width, int height) {
  SendWords(kSetupCameraRect, {x, y, width, height});
}
// Confirm requests carry an empty payload.
void IDsmIPC::IPC_VX_SetSetupCamera_RequestConfirm() { SendWords(kSetupCameraConfirm, {}); }
void IDsmIPC::IPC_VX_SetSetupFaceID_PitchLimit(int min, int max) { SendWords(kSetupFaceIDPitch, {min, max}); }
void IDsmIPC::IPC_VX_SetSetupFaceID_YawLimit(int min, int max) { SendWords(kSetupFaceIDYaw, {min, max}); }
void IDsmIPC::IPC_VX_SetSetupFaceID_RollLimit(int min, int max) { SendWords(kSetupFaceIDRoll, {min, max}); }
void IDsmIPC::IPC_VX_SetSetupFaceID_FaceRect(int x, int y, int width, int height) {
  SendWords(kSetupFaceIDRect, {x, y, width, height});
}
void IDsmIPC::IPC_VX_SetSetupFaceID_RequestFeature() { SendWords(kSetupFaceIDFeature, {}); }
void IDsmIPC::IPC_VX_SetStandard_Pitch(int value) { SendWords(kStandardPitch, {value}); }
void IDsmIPC::IPC_VX_SetStandard_Yaw(int value) { SendWords(kStandardYaw, {value}); }
void IDsmIPC::IPC_VX_SetDrowsiness_ActiveSpeed(int value) { SendWords(kDrowsinessSpeed, {value}); }
void IDsmIPC::IPC_VX_SetDrowsiness_Duration(int value) { SendWords(kDrowsinessDuration, {value}); }
void IDsmIPC::IPC_VX_SetDistraction_ActiveSpeed(int value) { SendWords(kDistractionSpeed, {value}); }
void IDsmIPC::IPC_VX_SetDistraction_Duration(int value) { SendWords(kDistractionDuration, {value}); }
void IDsmIPC::IPC_VX_SetDistraction_PitchLimitUp(int value) { SendWords(kDistractionPitchUp, {value}); }
void IDsmIPC::IPC_VX_SetDistraction_PitchLimitDown(int value) { SendWords(kDistractionPitchDown, {value}); }
void IDsmIPC::IPC_VX_SetDistraction_YawLimitLeft(int value) { SendWords(kDistractionYawLeft, {value}); }
void IDsmIPC::IPC_VX_SetDistraction_YawLimitRight(int value) { SendWords(kDistractionYawRight, {value}); }
void IDsmIPC::IPC_VX_SetGlance2Side_Duration(int value) { SendWords(kGlance2SideDuration, {value}); }
void IDsmIPC::IPC_VX_SetHeaddown_ActiveSpeed(int value) { SendWords(kHeaddownSpeed, {value}); }
void IDsmIPC::IPC_VX_SetHeaddown_Duration(int value) { SendWords(kHeaddownDuration, {value}); }
void IDsmIPC::IPC_VX_SetHeaddown_Limit(int value) { SendWords(kHeaddownLimit, {value}); }
void IDsmIPC::IPC_VX_SetYawn_ActiveSpeed(int value) { SendWords(kYawnSpeed, {value}); }
void IDsmIPC::IPC_VX_SetYawn_Duration(int value) { SendWords(kYawnDuration, {value}); }
void IDsmIPC::IPC_VX_SetPhone_ActiveSpeed(int value) { SendWords(kPhoneSpeed, {value}); }
void IDsmIPC::IPC_VX_SetPhone_Duration(int value) { SendWords(kPhoneDuration, {value}); }
void IDsmIPC::IPC_VX_SetSmoke_ActiveSpeed(int value) { SendWords(kSmokeSpeed, {value}); }
void IDsmIPC::IPC_VX_SetSmoke_Duration(int value) { SendWords(kSmokeDuration, {value}); }
void IDsmIPC::IPC_VX_SetSeatbelt_ActiveSpeed(int value) { SendWords(kSeatbeltSpeed, {value}); }
void IDsmIPC::IPC_VX_SetSeatbelt_Duration(int value) { SendWords(kSeatbeltDuration, {value}); }
void IDsmIPC::IPC_VX_SetTestMode(int on) { SendWords(kTestMode, {on}); }
// ThreadSet has the kSlow period, so it may wait longer for its reply than the kFast setters
// around it.
void IDsmIPC::IPC_VX_ThreadSet() { SendWords(kThreadSet, {}); }
void IDsmIPC::IPC_VX_SetTestModeCalibrationRange(int a, int b) { SendWords(kTestModeRange, {a, b}); }
void IDsmIPC::IPC_VX_SetInitial_Pitch(int value) { SendWords(kInitialPitch, {value}); }
void IDsmIPC::IPC_VX_SetInitial_Yaw(int value) { SendWords(kInitialYaw, {value}); }
void IDsmIPC::IPC_VX_SetNormalModeCalibrationRange(int a, int b) { SendWords(kNormalModeRange, {a, b}); }
