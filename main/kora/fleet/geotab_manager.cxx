/*
 * Runs the box side of the Geotab serial link. Run, on its own thread, sends the sync byte until
 * the unit's handshake; after that, each cycle it sends changed condition states, a heartbeat, and
 * a pending snapshot or a requested configuration, and every MIME block waits for the unit's BIN
 * acknowledgement. The serial worker feeds bytes through OnReadSerial, under mRxLock, into the
 * receiver, which calls back OnFrame. OnFrame routes MIME blocks to CheckMIME (requests,
 * configuration upload, acks) and device data to GetData_GEOTAP, which updates the shared board
 * and the clock. mConfigState is shared by both threads: state 1 makes Run send the configuration,
 * state 2 means a new configuration is arriving, and any state other than 0 holds off snapshots.
 */
#include "main/kora/fleet/geotab_manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/tools.h"

namespace {
constexpr char kSource[] = "geotab_manager.cxx";
constexpr uint8_t kTypeHandshake = 0x01;
constexpr uint8_t kTypeStepsAck = 0x02;
constexpr uint8_t kTypeDeviceData = 0x21;
constexpr uint8_t kTypeBinAck = 0x22;
constexpr uint8_t kTypeMime = 0x23;
// The accept byte of a BIN acknowledgement counted from its 0x02. The receiver delivers such
// frames as 10 bytes (start, type and 8 more), so this offset is always inside the frame.
constexpr size_t kBinAckFlag = 3;

// The unit's ack texts, byte for byte as it reads them (one of them with a
// single backslash).
constexpr char kCrcErrorConfig[] = R"({"api":"error","mime":"textconfig","reason":"CRC error"})";
constexpr char kCrcErrorRequest[] = R"({"api":"error","mime":"text\request","reason":"CRC error"})";
constexpr char kPong[] = R"({"api":"success","mime":"text\\request","reason":"pong"})";
constexpr char kUnknownApi[] = R"({"api":"error","mime":"text\\request","reason":"unknown API"})";
constexpr char kInvalidData[] = R"({"api":"error","mime":"text\\request","reason":"invalid data"})";
constexpr char kConfigInvalid[] = R"({"api":"error","mime":"textconfig","reason":"invaild data"})";
constexpr char kConfigTimeout[] = R"({"api":"error","mime":"textconfig","reason":"time out"})";
constexpr char kImageTimeout[] = R"({"api":"error","mime":"imagejpeg","reason":"time out"})";

// The snapshot files this back-end sends, in the order it looks for them,
// with their event's index.
constexpr const char* kSnapshotFiles[] = {
    "/tmp/event_image_drowsiness.jpg", "/tmp/event_image_distraction.jpg", "/tmp/event_image_yawn.jpg",
    "/tmp/event_image_phone.jpg",      "/tmp/event_image_smoking.jpg",
};
// Five entries. A file's position is passed to GeotabFrames::EventId, so reordering this list
// changes the event id sent with each snapshot.
constexpr size_t kSnapshotKinds = sizeof(kSnapshotFiles) / sizeof(kSnapshotFiles[0]);

// May be null; every caller checks before use.
SharedData* Board() { return SharedManager::Board(); }

// Wall-clock Unix seconds shifted to the 2002 epoch, e.g. 1009843260 gives 60.
long Now2002(const Clock& clock) {
  return static_cast<long>(std::chrono::system_clock::to_time_t(clock.WallNow())) - GeotabFrames::kEpoch2002;
}

// Inverse of Now2002: it adds the epoch back and formats as UTC, so 0 gives "2002-01-01 00:00:00".
// The 19-character result fits the 32-byte buffer.
std::string TimeText(long time2002) {
  const std::time_t unix = static_cast<std::time_t>(time2002 + GeotabFrames::kEpoch2002);
  std::tm utc{};
  gmtime_r(&unix, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// Default reboot path, used when the constructor is given an empty function.
void RequestServiceReboot() { ServiceFactory::Instance()->GetService()->RequestReboot(); }
}  // namespace

// The receiver and the serial link both take *this: the receiver as its frame handler, the serial
// link as its byte reader. The TCP link is given the reader that discards everything.
GeotabManager::GeotabManager(const Clock& clock, std::function<void()> requestReboot)
    : mClock(clock),
      mRequestReboot(requestReboot ? std::move(requestReboot) : RequestServiceReboot),
      mAck(clock, "### GEOTAB ACK Timeout ###\n%s\n"),
      mReceiver(*this),
      mTcp(mTcpReader),
      mSerial(*this) {
  // -1 matches neither 0 nor 1, so the first checkEvent sends a control frame for every condition.
  mLastSent.fill(-1);
  OnCreate();
  mEvents.LoadOptions(*ConfigManager::Instance()->GetCalibConf());
}

GeotabManager::~GeotabManager() {
  Stop();
  OnDestroy();
}

int GeotabManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("GeotabMTh");
  return 0;
}

void GeotabManager::OnDestroy() { DeviceThread::OnDestroy(); }

// The serial receive side is stopped first so no new frames arrive during shutdown. Notifying
// under mLoopLock makes Run's wait re-check its predicate instead of sleeping out the cycle.
// Stopping mAck ends any acknowledgement wait before the join.
int GeotabManager::Stop() {
  mSerial.RecvStop();
  mTcp.Stop();
  ThreadStop();
  {
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  }
  mAck.Stop();
  if (IsRunning()) StopUntilExit();
  return 1;
}

// --- Sending ---------------------------------------------------------------

int GeotabManager::Send(const GeotabFrame& frame) {
  // Ack returns an empty frame when the text does not fit; nothing is written and 0 is returned.
  // SendAcknowledged counts that as a failure.
  if (frame.empty()) return 0;
  return mSerial.SendMessage(frame.data(), static_cast<int>(frame.size()));
}

void GeotabManager::SendAck(const std::string& json) { Send(GeotabFrames::Ack(json)); }

// Conditions 0-4 come from the gate at the speed Run last stored. With no board, every condition
// is false, so checkEvent would send "off" for any condition last sent as on.
std::array<bool, GeotabFrames::kEvents> GeotabManager::GenEvent() {
  std::array<bool, GeotabFrames::kEvents> now{};
  const SharedData* board = Board();
  if (board == nullptr) return now;
  // The five warnings first, in the gate's order.
  static_assert(FleetEventGate::kEvents == 5, "conditions 0-4 are the gate's events");
  const FleetEventGate::Events gated = mEvents.Active(*board, static_cast<int>(mSpeed.load()));
  std::copy(gated.begin(), gated.end(), now.begin());
  now[5] = (board->GetErrorCode() & 0x04) != 0;
  now[6] = board->GetCameraCovered();
  now[7] = (board->GetPfid() & 0x20000) != 0;
  return now;
}

// Only differences from mLastSent are sent. For example, last {1,0,-1,...} and now {0,0,0,...}
// send frames for condition 0 and for every condition still at -1. The return value is the count
// of frames sent.
int GeotabManager::checkEvent() {
  const std::array<bool, GeotabFrames::kEvents> now = GenEvent();
  int sent = 0;
  for (int i = 0; i < GeotabFrames::kEvents; ++i) {
    const int value = now[i] ? 1 : 0;
    if (value == mLastSent[i]) continue;
    mLastSent[i] = value;
    Send(GeotabFrames::EventControl(i, now[i]));
    ++sent;
  }
  return sent;
}

bool GeotabManager::WaitForAcknowledge() {
  // checkEvent is handed to the waiter, so condition changes can still go out while a long MIME
  // transfer waits for its acknowledgement.
  return mAck.Wait(kAckWait, [this] { checkEvent(); });
}

bool GeotabManager::SendAcknowledged(const std::vector<GeotabFrame>& blocks) {
  for (const GeotabFrame& block : blocks) {
    // Arming before the write lets an acknowledgement that arrives right after the block count for
    // this block.
    mAck.Arm();
    if (Send(block) <= 0 || !WaitForAcknowledge()) return false;
  }
  return true;
}

bool GeotabManager::SendConfig() {
  // The buffer is zero-filled, so an empty configuration gives length 0; nothing is sent and the
  // timeout answer goes out.
  std::vector<char> text(ConfigManager::kGeotabBufferSize, '\0');
  ConfigManager::Instance()->GetGeotabConfig(text.data(), text.size());
  const size_t length = std::strlen(text.data());
  DeviceDebug::Print(DeviceDebug::White, "Send Geotab Config%s\n", "");
  DeviceDebug::Print(DeviceDebug::White, "Config Len : %d%s\n", static_cast<int>(length), "");
  const bool sent = length > 0 && SendAcknowledged(GeotabFrames::MimeBlocks(
                                      "text/config", reinterpret_cast<const uint8_t*>(text.data()), length));
  if (!sent) {
    DeviceDebug::Print(DeviceDebug::White, "send confg acknowledge failed\n%s\n", "");
    SendAck(kConfigTimeout);
  }
  // Reset whether or not the send succeeded, so Run does not resend on the next cycle and
  // snapshots can go again.
  mConfigState.store(kNoTransfer);
  return sent;
}

bool GeotabManager::SendSnapshot() {
  FMSManager* fms = FMSManager::Peek();
  std::vector<uint8_t> jpeg;
  const char* file = nullptr;
  const FMSManager::SnapshotTake took = fms != nullptr
                                            ? fms->TakeSnapshotFile(kSnapshotFiles, kSnapshotKinds, &jpeg, &file)
                                            : FMSManager::SnapshotTake::kNone;
  if (took == FMSManager::SnapshotTake::kNone) {
    DeviceDebug::Print(DeviceDebug::White, "Geotap Snapshot Err!%s\n", "");
    return false;
  }
  int kind = 0;
  while (kind < static_cast<int>(kSnapshotKinds) && kSnapshotFiles[kind] != file) ++kind;
  const long now = Now2002(mClock);
  const uint16_t eventId = GeotabFrames::EventId(kind);
  DeviceDebug::Print(DeviceDebug::White, "Evt Snapshot Time ~ %04X\n%s", eventId, "");
  DeviceDebug::Print(DeviceDebug::White, "Snapshot Time : %s\n%s", TimeText(now).c_str(), "");
  // The header goes out without waiting for an acknowledgement, even when the image cannot be
  // read.
  Send(GeotabFrames::SnapshotHeader(static_cast<uint32_t>(now), eventId));
  DeviceDebug::Print(DeviceDebug::White, "Send SnapShot [%s]%s\n", file, "");
  bool sent = false;
  if (took == FMSManager::SnapshotTake::kUnreadable) {
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] image read fail%s\n", kSource, __LINE__, "");
  } else {
    DeviceDebug::Print(DeviceDebug::White, "IMGLEN : %d%s\n", static_cast<int>(jpeg.size()), "");
    sent = SendAcknowledged(GeotabFrames::MimeBlocks("image/jpeg", jpeg.data(), jpeg.size()));
    if (!sent) {
      DeviceDebug::Print(DeviceDebug::White, "snapshot acknowledge failed\n%s\n", "");
      SendAck(kImageTimeout);
    }
  }
  std::lock_guard<std::mutex> lock(mRxLock);
  // Drops any half-gathered frame, so the next byte from the unit is read as a frame start.
  mReceiver.Reset();
  return sent;
}

// Cycles wait 1000 ms before the handshake and 100 ms after it. A reboot request ends a wait
// early, and after a 1 s pause the reboot is requested. The heartbeat goes on every tenth
// post-handshake cycle, about once a second.
void GeotabManager::Run() {
  mTcp.Start(0, 0);
  mSerial.Start();
  int cycle = 0;
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mLoopLock);
      mLoopCond.wait_for(lock, std::chrono::milliseconds(mHandshake.load() ? kCycleMs : kSyncCycleMs),
                         [this] { return mStop.load() || mRebootRequested.load(); });
    }
    if (mStop.load()) break;
    // exchange clears the flag, so each saved configuration triggers one reboot request. The loop
    // then keeps running until stopped.
    if (mRebootRequested.exchange(false)) {
      mClock.SleepFor(kRebootPause);
      mRequestReboot();
      continue;
    }
    // Stored for GenEvent, which also runs from inside acknowledgement waits.
    if (const SharedData* board = Board()) mSpeed.store(board->GetSpeed());
    if (!mHandshake.load()) {
      const uint8_t sync = GeotabFrames::kSync;
      mSerial.SendMessage(&sync, 1);
      continue;
    }
    // Runs before the state checks, so a stalled transfer releases snapshots in this same cycle.
    DropIdleConfigTransfer();
    if (mConfigState.load() == kConfigRequested) {
      SendConfig();
    } else if (mConfigState.load() == kNoTransfer && !mEvents.snapshotOption()) {
      FMSManager* fms = FMSManager::Peek();
      if (fms != nullptr && fms->GetSnapShot()) {
        SendSnapshot();
        // Cleared whether or not the send succeeded, so a failed snapshot is not retried.
        fms->SetSnapShotFalse();
      }
    }
    checkEvent();
    if (++cycle % kHeartbeatCycles == 0) Send(GeotabFrames::Heartbeat());
  }
}

// --- Receiving -------------------------------------------------------------

int GeotabManager::OnReadSerial(const char* data, unsigned len) {
  // The lock orders the receive steps against Run's receiver reset and idle check. The answer is
  // the byte count the serial link reads next.
  std::lock_guard<std::mutex> lock(mRxLock);
  return mReceiver.Feed(reinterpret_cast<const uint8_t*>(data), len);
}

// Called as soon as the type byte arrives, before the rest of the frame. Run switches to the 100
// ms cycle after its current wait.
void GeotabManager::OnHandshakeRequest() {
  mHandshake.store(true);
  DeviceDebug::Print(DeviceDebug::White, "GEOTAB handshake is OK\n%s\n", "");
}

void GeotabManager::OnFrame(uint8_t type, const uint8_t* frame, size_t len) {
  switch (type) {
    case kTypeHandshake: {
      const GeotabFrame confirm = GeotabFrames::HandshakeConfirm();
      // Prints the type byte and the two check bytes, which sit just before the end byte.
      DeviceDebug::Print(DeviceDebug::White, "Send Handshake Confirm %02x => %02x %02x%s\n", confirm[1],
                         confirm[confirm.size() - 3], confirm[confirm.size() - 2], "");
      Send(confirm);
      return;
    }
    case kTypeStepsAck:
      DeviceDebug::Print(DeviceDebug::White, "Recv GEOTAB_STEPS_ACK%s\n", "");
      return;
    case kTypeBinAck: {
      const bool accepted = frame[kBinAckFlag] != 0;
      DeviceDebug::Print(DeviceDebug::White, "Rcvd BIN ACK... Bool : %d\n%s", accepted ? 1 : 0, "");
      // Wakes SendAcknowledged's wait; a zero accept byte is posted as 0.
      mAck.Post(true, accepted ? 1 : 0);
      return;
    }
    case kTypeMime:
      DeviceDebug::Print(DeviceDebug::White, "Received MIME_ACK2 %d\n%s", static_cast<int>(len), "");
      // len spans the whole frame, from 0x02 through 0x03.
      CheckMIME(frame, len);
      return;
    case kTypeDeviceData:
      GetData_GEOTAP(frame, len);
      return;
    default:
      return;
  }
}

// The state is read once on entry, so error answers reflect the state before this block. A check
// error answers with the configuration text in state 1 or 2 and ends the transfer, which also
// cancels a pending configuration send.
void GeotabManager::CheckMIME(const uint8_t* frame, size_t len) {
  const int state = mConfigState.load();
  if (!GeotabFrames::CheckCRC(frame, len)) {
    DeviceDebug::Print(DeviceDebug::White, "CRC Error !! %s\n", "");
    SendAck(state == kConfigRequested || state == kConfigReceiving ? kCrcErrorConfig : kCrcErrorRequest);
    EndConfigTransfer();
    return;
  }
  GeotabMimeBlock block;
  if (!GeotabFrames::ParseMime(frame, len, &block)) {
    DeviceDebug::Print(DeviceDebug::White, "MIME block shorter than its head: dropped%s\n", "");
    // A short block only gets an answer during an upload. Outside one it is dropped silently.
    if (state == kConfigReceiving) {
      SendAck(kConfigInvalid);
      EndConfigTransfer();
    }
    return;
  }
  if (block.sequence == 0 && block.type == "text/request") {
    HandleRequest(block);
  } else if (block.sequence == 0 && block.type == "text/config") {
    mConfigState.store(kConfigReceiving);
    DeviceDebug::Print(DeviceDebug::White, "Recv Config API %d\n%s", static_cast<int>(block.total), "");
  } else if (block.sequence == 0 && block.type == "text/ack") {
    const std::string body(reinterpret_cast<const char*>(block.body), block.bodyLength);
    if (body.find("ACK") != std::string::npos) {
      DeviceDebug::Print(DeviceDebug::White, "ACK : %s RECV %d\n%s", body.c_str(), static_cast<int>(block.total), "");
    } else {
      DeviceDebug::Print(DeviceDebug::White, "ACK  : %s\n%s", body.c_str(), "");
      DeviceDebug::Print(DeviceDebug::White, "TYPE : %s\n%s", block.type.c_str(), "");
    }
  }
  // The state is re-read, so a "text/config" head just seen goes to RecvConfig as its first block.
  // While state 2 holds, every well-formed block is passed on, whatever its type.
  if (mConfigState.load() == kConfigReceiving) RecvConfig(block);
}

void GeotabManager::HandleRequest(const GeotabMimeBlock& block) {
  // The body is cut to the smaller of the block and the announced total, e.g. total 20 in a block
  // carrying 40 body bytes parses 20.
  const size_t length = std::min<size_t>(block.bodyLength, block.total);
  const std::string body(reinterpret_cast<const char*>(block.body), length);
  // Parses without exceptions; invalid JSON comes back discarded.
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    DeviceDebug::Print(DeviceDebug::White, "Read Data Fail%s\n", "");
    SendAck(kInvalidData);
    return;
  }
  const auto api = request.find("api");
  if (api == request.end()) {
    DeviceDebug::Print(DeviceDebug::White, "Read Fail API%s\n", "");
    SendAck(kUnknownApi);
    return;
  }
  // A non-string or empty api value gets the same "unknown API" answer as a missing one.
  if (!api->is_string() || api->get_ref<const std::string&>().empty()) {
    DeviceDebug::Print(DeviceDebug::White, "Read Fail Value%s\n", "");
    SendAck(kUnknownApi);
    return;
  }
  const std::string& value = api->get_ref<const std::string&>();
  if (value == "getconfig") {
    DeviceDebug::Print(DeviceDebug::White, "Recv getconf%s\n", "");
    // Run sends the configuration on its next cycle. Its wait predicate does not look at this
    // state, so the notify does not end the wait early.
    mConfigState.store(kConfigRequested);
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  } else if (value == "ping") {
    SendAck(kPong);
    DeviceDebug::Print(DeviceDebug::White, "Recv Ping %d %s\n%s", static_cast<int>(length), body.c_str(), "");
  } else {
    DeviceDebug::Print(DeviceDebug::White, "Unknown API%s\n", "");
    SendAck(kUnknownApi);
  }
}

void GeotabManager::RecvConfig(const GeotabMimeBlock& block) {
  DeviceDebug::Print(DeviceDebug::White, "mime->body.conf.seq %d %d \n%s", block.sequence,
                     static_cast<int>(block.bodyLength), "");
  // Timestamp for DropIdleConfigTransfer. This runs on the receive path under mRxLock.
  mLastConfigBlock = mClock.SteadyNow();
  GeotabConfigAssembler::Result result;
  if (block.sequence == 0) {
    DeviceDebug::Print(DeviceDebug::White, "amount length %d \n%s", static_cast<int>(block.total), "");
    result = mConfig.First(block.total, block.body, block.bodyLength);
  } else {
    result = mConfig.Next(block.body, block.bodyLength);
  }
  if (result == GeotabConfigAssembler::Result::kInvalid) {
    SendAck(kConfigInvalid);
    EndConfigTransfer();
    return;
  }
  // Every accepted block is acknowledged, the last one included, before the save is attempted.
  Send(GeotabFrames::BlockAck());
  if (result == GeotabConfigAssembler::Result::kMore) return;
  if (ConfigManager::Instance()->SetGeotabConfig(mConfig.text())) {
    DeviceDebug::Print(DeviceDebug::White, "Geotab configuration saved: reboot%s\n", "");
    // The reboot flag is part of Run's wait predicate, so this notify wakes it; Run pauses 1 s,
    // then asks for the reboot.
    mRebootRequested.store(true);
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  } else {
    SendAck(kConfigInvalid);
  }
  EndConfigTransfer();
}

// Every caller runs under mRxLock (the receive path or DropIdleConfigTransfer), as mConfig
// requires.
void GeotabManager::EndConfigTransfer() {
  mConfig.Clear();
  mConfigState.store(kNoTransfer);
}

// A transfer that stops half way would hold state 2 (and with it every
// snapshot) for good.
void GeotabManager::DropIdleConfigTransfer() {
  // A quick check without the lock, repeated under mRxLock because the receive path may finish or
  // end the transfer in between. For example, a last block 25 s ago against kConfigIdle of 20 s is
  // dropped.
  if (mConfigState.load() != kConfigReceiving) return;
  std::lock_guard<std::mutex> lock(mRxLock);
  if (mConfigState.load() != kConfigReceiving || mClock.SteadyNow() - mLastConfigBlock < kConfigIdle) return;
  DeviceDebug::Print(DeviceDebug::White, "Geotab configuration idle %d s: dropped%s\n",
                     static_cast<int>(kConfigIdle.count()), "");
  SendAck(kConfigTimeout);
  EndConfigTransfer();
}

void GeotabManager::GetData_GEOTAP(const uint8_t* frame, size_t len) {
  if (!GeotabFrames::CheckCRC(frame, len)) {
    DeviceDebug::Print(DeviceDebug::White, "CRC Error !! %s\n", "");
    return;
  }
  GeotabDeviceData data;
  if (!GeotabFrames::ParseDeviceData(frame, len, &data)) {
    DeviceDebug::Print(DeviceDebug::White, "device data shorter than its fields: dropped%s\n", "");
    return;
  }
  SharedData* board = Board();
  if (board == nullptr) return;
  // The raw flag byte is stored whether or not any field below is used.
  board->SetUseGeotap(static_cast<char>(data.flags));
  if ((data.flags & 0x08) != 0 && !mClockSet.load()) {
    const long device = static_cast<long>(data.time);
    const long local = Now2002(mClock);
    // The clock is only set once the difference reaches 5 s, e.g. unit 600 against local 597
    // leaves it alone. mClockSet stays false then, so later frames are checked again.
    if (std::labs(device - local) >= kClockTolerance) {
      DeviceDebug::Print(DeviceDebug::White, "Time (%ld - %ld) %ld \n%s", device, local, device - local, "");
      const std::time_t unix = static_cast<std::time_t>(device + GeotabFrames::kEpoch2002);
      std::tm utc{};
      gmtime_r(&unix, &utc);
      SetClockFromUtc(utc);
      DeviceDebug::Print(DeviceDebug::White, "Set Time %s\n%s", TimeText(device).c_str(), "");
      mClockSet.store(true);
    }
  }
  // Scaled from 1e-7 degrees, e.g. 123456789 becomes 12.3456789.
  if ((data.flags & 0x01) != 0) board->SetLaLongitude(data.latitude * 1e-7, data.longitude * 1e-7);
  if ((data.flags & 0x10) != 0) {
    board->SetSpeed(data.speed);
    board->SetRpm(data.rpm);
  }
}
