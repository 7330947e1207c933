/*
 * Frames reach HandleRecord when the looper sees the socket readable. Each frame is checked and
 * cut to identifier, data and length, and RawParser hands every signal whose identifier matches
 * and whose bytes fit to the decoder, which writes the result to the shared board. Speed frames
 * double as the clock for the outgoing status pair, which goes out at most once per
 * kStatusPeriodMs. Settings live in mCanData and mFilters, rebuilt by SetCanData at construction
 * and on the refresh message; factor changes from other threads wait in atomics until this thread
 * applies them. Poll time-outs and the count of received frames drive the silent-bus diagnosis and
 * a single reboot request.
 */
#include "fompkg/device_can.h"

#include <utils/Looper.h>

#include <chrono>
#include <cstring>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

ANDROID_SINGLETON_STATIC_INSTANCE(fompkg::DeviceCan);

namespace fompkg {

namespace {

constexpr uint32_t kStandardMask = CAN_SFF_MASK;
constexpr uint32_t kExtendedMask = CAN_EFF_MASK;
// Identifiers from this value up get the 29-bit mask, lower ones the 11-bit mask (AddFilter).
constexpr uint32_t kFirstExtendedId = 0x800;
// Offsets of the identifier, length byte and data in both kernel records.
constexpr size_t kIdAt = 0;
constexpr size_t kLengthAt = 4;
constexpr size_t kDataAt = 8;

// Milliseconds of the injected clock's steady time, so tests can drive the pacing through Clock.
int64_t SteadyMs(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow().time_since_epoch()).count();
}

}  // namespace

DeviceCan::DeviceCan() : DeviceCan(Clock::System(), VehicleLinkService::Device()) {}

DeviceCan::DeviceCan(const Clock& clock, VehicleLinkService& service)
    : mClock(clock), mService(service), mDecoder("DeviceCan") {
  SetCanData();
}

DeviceCan::~DeviceCan() = default;

bool DeviceCan::OpenBus() {
  // The list built by the constructor's SetCanData becomes the one OpenSocketCanRaw installs
  // before binding.
  mOpenFilters = mFilters;
  return OpenSocketCanRaw() == 1;
}

android::status_t DeviceCan::readyToRun() {
  // A failed open does not stop the thread; it only starts without a socket watch.
  OpenBus();
  mPollTimeout = kPollTimeoutMs;
  LThread::readyToRun();
  // Only a socket that opened is watched; readiness then reaches onEvent through
  // LThread::eventReceiver.
  if (SocketFd() >= 0) {
    getLooper()->addFd(SocketFd(), 0, android::Looper::EVENT_INPUT, LThread::eventReceiver, this);
  }
  return 0;
}

void DeviceCan::onEvent(int fd, int /*events*/, void* /*data*/) {
  if (fd != SocketFd()) return;
  canfd_frame frame;
  // The return value is ignored because RecvSocketCanRaw itself passes the record to HandleRecord.
  RecvSocketCanRaw(&frame);
}

void DeviceCan::onMessage(int what) {
  if (what == kStopMessage) {
    // The descriptor leaves the looper before OnDestroy closes it, so the looper stops watching it
    // first.
    if (SocketFd() >= 0 && !LooperEmpty()) getLooper()->removeFd(SocketFd());
    OnDestroy();
  } else if (what == kRefreshMessage) {
    RawSockRefresh();
  }
}

int DeviceCan::RecvSocketCanRaw(canfd_frame* frame) {
  const int size = Can::RecvSocketCanRaw(frame);
  if (size <= 0) return 0;
  // The size is what the socket returned, which ValidRecord checks against the two record sizes
  // next.
  HandleRecord(reinterpret_cast<const uint8_t*>(frame), static_cast<size_t>(size));
  return size;
}

bool DeviceCan::HandleRecord(const uint8_t* record, size_t size) {
  if (!CanSocket::ValidRecord(record, size)) return false;
  // One FD record switches every later status frame to the 72-byte record (SendStatusFrame); the
  // flag stays set.
  if (size == CANFD_MTU) mFdSeen = true;
  canid_t id;
  std::memcpy(&id, record + kIdAt, sizeof(id));
  // The extended flag is cleared so the identifier compares with the plain identifiers of the
  // settings; e.g. 0x98FEF100 becomes 0x18FEF100.
  id &= ~static_cast<canid_t>(CAN_EFF_FLAG);
  // The decoder reads any of the eight data positions; bytes past the
  // frame's length read as zero here and are never taken (Within).
  uint8_t data[VehicleSignalDecoder::kDataBytes] = {};
  const size_t length = record[kLengthAt];
  // At most eight bytes are copied even from a 64-byte FD frame, while `length` keeps the full
  // value for Within; e.g. length 12 copies 8 bytes.
  std::memcpy(data, record + kDataAt, length < sizeof(data) ? length : sizeof(data));
  RawParser(id, data, length);
  return true;
}

int DeviceCan::RawSockRefresh() {
  // Restarting the count means a reboot needs kFramesForReboot new frames after the refresh.
  mRelayFrames = 0;
  SetCanData();
  // With an empty list the socket keeps the filter it already had.
  if (!mFilters.empty()) ApplyFilters(mFilters);
  return 1;
}

int DeviceCan::CloseSocketCanRaw() {
  CloseSocket();
  return 1;
}

void DeviceCan::SendMessage(unsigned what) { LThread::SendMessage(this, static_cast<int>(what)); }

void DeviceCan::SetSpeedFactor() {
  // Only the pending atomics are written here; mCanData and the decoder belong to the looper
  // thread and change in ApplyPendingFactors.
  mPendingSpeedFactor.store(ConfigManager::Instance()->GetCANDataSpeedFactor());
  mFactorsPending.store(true);
}

void DeviceCan::SetRpmFactor() {
  mPendingRpmFactor.store(ConfigManager::Instance()->GetCANDataRpmFactor());
  mFactorsPending.store(true);
}

void DeviceCan::ApplyPendingFactors() {
  // exchange reads and clears the flag in one step, so a factor set while this runs raises it
  // again and is applied on the next frame.
  if (!mFactorsPending.exchange(false)) return;
  mCanData.Speed.Factor = mPendingSpeedFactor.load();
  mCanData.RPM.Factor = mPendingRpmFactor.load();
  mDecoder.Configure(mCanData, mFactoryMode);
}

void DeviceCan::AddFilter(uint32_t id) {
  // Identifier 0 is skipped as in SetCanData; once kMaxFilters (10) are stored, further
  // identifiers are dropped silently and their frames cannot pass the socket filter.
  if (id == 0 || mFilters.size() >= static_cast<size_t>(kMaxFilters)) return;
  // e.g. 0x123 gets 0x7FF and 0x18FEF100 gets 0x1FFFFFFF; neither mask covers the extended flag,
  // so a filter passes both frame formats with those identifier bits.
  const uint32_t mask = id < kFirstExtendedId ? kStandardMask : kExtendedMask;
  mFilters.push_back(can_filter{id, mask});
}

void DeviceCan::SetCanData() {
  // Cleared first so a refresh rebuilds the list instead of appending to the old one.
  mFilters.clear();
  mCanData = ConfigManager::Instance()->GetCANData();
  // The pending factors are seeded from the settings, so setting just one factor later does not
  // overwrite the other with zero.
  mPendingSpeedFactor.store(mCanData.Speed.Factor);
  mPendingRpmFactor.store(mCanData.RPM.Factor);
  mDecoder.Configure(mCanData, mFactoryMode);

  const CanValueDescription& speed = mDecoder.speed();
  if (mCanData.Speed.Type > 9) {
    DeviceDebug::Print(DeviceDebug::Default, "%d, %d, %d, %f\n%s\n", static_cast<int>(speed.id), speed.highPos,
                       speed.lowPos, speed.scale, "");
  }
  // The transmit settings are taken only when a speed identifier exists, since speed frames pace
  // the status frames.
  if (speed.id != 0) {
    AddFilter(speed.id);
    // The record's byte as stored (settings texts may leave any value).
    uint8_t enabled = 0;
    // Copied as a raw byte rather than read as its declared type, so any stored value maps to 0 or
    // 1.
    std::memcpy(&enabled, &mCanData.can_tx_en, sizeof(enabled));
    mTxEnabled = enabled != 0 ? 1 : 0;
    mTxId1 = static_cast<uint32_t>(mCanData.can_tx_id1);
    mTxId2 = static_cast<uint32_t>(mCanData.can_tx_id2);
    // A refresh lets the refused-identifier warning be logged once more.
    mTxIdRefused = false;
    DeviceDebug::Print(DeviceDebug::Default, "CAN Tx %d ID1 %x ID2 %x \n", mTxEnabled, mTxId1, mTxId2);
  }
  struct BitLog {
    VehicleSignal signal;
    const char* format;
  };
  static const BitLog kBits[] = {
      {VehicleSignal::kLeft, "Left=0x%x,%d,%d,%d,%d\n%s\n"},
      {VehicleSignal::kRight, "Right=0x%x,%d,%d,%d,%d\n%s\n"},
      {VehicleSignal::kBrake, "Brake=0x%x,%d,%d,%d,%d%s\n"},
  };
  for (const BitLog& entry : kBits) {
    const CanBitDescription& bit = mDecoder.bit(entry.signal);
    // An unset identifier gets neither a log line nor a filter.
    if (bit.id == 0) continue;
    DeviceDebug::Print(DeviceDebug::Default, entry.format, bit.id, bit.pos, bit.mask, bit.active,
                       static_cast<int>(bit.delay), "");
    AddFilter(bit.id);
  }
  const CanValueDescription& rpm = mDecoder.rpm();
  if (rpm.id != 0) {
    DeviceDebug::Print(DeviceDebug::Default, "%d, %d, %d, %f%s\n", static_cast<int>(rpm.id), rpm.highPos, rpm.lowPos,
                       rpm.scale, "");
    AddFilter(rpm.id);
  }
  const CanBitDescription& belt = mDecoder.bit(VehicleSignal::kSeatbelt);
  if (belt.id != 0) {
    DeviceDebug::Print(DeviceDebug::Default, "Seatbelt=0x%x,%d,%d,%d,%d%s\n", belt.id, belt.pos, belt.mask,
                       belt.active, static_cast<int>(belt.delay), "");
    AddFilter(belt.id);
  }
}

bool DeviceCan::Within(VehicleSignal signal, size_t length) const {
  switch (signal) {
    case VehicleSignal::kSpeed: {
      const CanValueDescription& d = mDecoder.speed();
      // A lowPos at or past kDataBytes is not checked against length; e.g. with length 4, highPos
      // 2 and lowPos 0xFF the speed is taken, with highPos 4 it is not.
      return d.highPos < length && (d.lowPos >= VehicleSignalDecoder::kDataBytes || d.lowPos < length);
    }
    case VehicleSignal::kRpm: {
      const CanValueDescription& d = mDecoder.rpm();
      // Engine speed has no such exception: both bytes must lie within the frame.
      return d.highPos < length && d.lowPos < length;
    }
    default:
      // Bit signals check only their byte position.
      return mDecoder.bit(signal).pos < length;
  }
}

void DeviceCan::RawParser(uint32_t id, const uint8_t* data, size_t length) {
  // Applied before any decode, so this frame is already read with the newest factors.
  ApplyPendingFactors();
  // Each signal is tested on its own, so one frame can feed several signals that share an
  // identifier.
  const auto take = [&](VehicleSignal signal) { return mDecoder.Matches(signal, id) && Within(signal, length); };
  if (take(VehicleSignal::kSpeed)) CarSpeed(data);
  if (take(VehicleSignal::kRpm)) RpmSignal(data);
  for (VehicleSignal signal :
       {VehicleSignal::kLeft, VehicleSignal::kRight, VehicleSignal::kBrake, VehicleSignal::kSeatbelt}) {
    if (take(signal)) BitSignal(signal, data);
  }
  // Counted for every valid frame, whether any signal matched or not.
  CountRelayFrame();
}

void DeviceCan::CountRelayFrame() {
  // Frames count only once all bits of the saved-calibration magic are set; e.g. 0xF00051 passes,
  // 0x000050 does not.
  if ((static_cast<uint32_t>(ConfigManager::Instance()->GetCalibMagic()) & kCalibSavedMagic) != kCalibSavedMagic) {
    return;
  }
  // Capped at kFramesForReboot so the counter stays bounded on a busy bus.
  if (mRelayFrames < kFramesForReboot) ++mRelayFrames;
  if (!mTimeoutReported) return;
  SharedData* board = SharedManager::Board();
  // During a calibration login the time-out state is cleared instead, so returning data does not
  // restart the box.
  if (board != nullptr && board->GetCalibLogin()) {
    DeviceDebug::Print(DeviceDebug::Default, "is Calib Save !%s\n", "");
    mTimeoutReported = false;
    mRelayFrames = 0;
    return;
  }
  // CAN data is back after a time-out: the box restarts, once.
  if (mRelayFrames >= kFramesForReboot && !mRebootRequested) {
    mRebootRequested = true;
    mService.RequestReboot();
  }
}

void DeviceCan::CarSpeed(const uint8_t* data) {
  mLastSpeed = mDecoder.Speed(data);
  SharedData* board = SharedManager::Board();
  // Speed goes to the board only while the geotab bit is clear; e.g. GetUseGeotap 0x11 keeps it
  // off the board, yet pacing below still runs.
  if (board != nullptr && (board->GetUseGeotap() & kGeotabSuppliesSpeed) == 0) {
    // Speed.Signal 0 writes the main speed value; any other value writes the secondary one.
    if (ConfigManager::Instance()->GetCalibConf()->Speed.Signal == 0) {
      board->SetSpeed(mLastSpeed);
    } else {
      board->SetSubSpeed(mLastSpeed);
    }
  }
  // Runs on every matched speed frame, even without a board.
  PaceStatusFrames();
}

void DeviceCan::RpmSignal(const uint8_t* data) {
  SharedData* board = SharedManager::Board();
  if (board != nullptr && (board->GetUseGeotap() & kGeotabSuppliesSpeed) == 0) board->SetRpm(mDecoder.Rpm(data));
}

void DeviceCan::BitSignal(VehicleSignal signal, const uint8_t* data) {
  SharedData* board = SharedManager::Board();
  if (board == nullptr) return;
  const bool on = mDecoder.On(signal, data);
  switch (signal) {
    case VehicleSignal::kLeft:
      board->SetLeftTurnSignal(on);
      break;
    case VehicleSignal::kRight:
      board->SetRightTurnSignal(on);
      break;
    case VehicleSignal::kBrake:
      board->SetBrakeSignal(on);
      break;
    case VehicleSignal::kSeatbelt:
      board->SetSeatbeltSignal(on);
      break;
    default:
      break;
  }
}

void DeviceCan::PaceStatusFrames() {
  // Both the any-thread switch of CanTxStart and the settings' enable byte must allow sending.
  if (!mTxAllowed.load() || mTxEnabled == 0) return;
  const int64_t now = SteadyMs(mClock);
  // The first speed frame only starts the period; e.g. frames at 1000, 1050 and 1100 ms send one
  // pair at 1100, the next pair at 1200 or later.
  if (mLastTxMs == 0) {
    mLastTxMs = now;
  } else if (now - mLastTxMs >= kStatusPeriodMs) {
    MakeTxPacket();
    mLastTxMs = now;
  }
}

DsmStatus DeviceCan::ReadStatus() const {
  DsmStatus status;
  // Enables are read even without a board, so a missing board still yields a status with all
  // events zero.
  status.enables = ConfigManager::Instance()->GetCalibConf()->DSM;
  SharedData* board = SharedManager::Board();
  if (board == nullptr) return status;
  status.event = board->GetPfid();
  TagPSRResult psr{};
  board->GetPsr(psr);
  status.psr = psr.word[0];
  TagFaceDetectResult face{};
  board->GetFaceAbsence(face);
  status.absent = face.absence != 0;
  status.covered = board->GetCameraCovered();
  status.errorCode = board->GetErrorCode();
  status.faceIdsRegistered = FaceIDManager::Instance()->GetFaceIDSize() != 0;
  if (status.faceIdsRegistered) {
    unsigned char name[SharedData::kNameSize] = {};
    int length = 0;
    board->GetCurrentFaceMatchName(name, length);
    // Only the first kNameBytes of the board's name buffer are used; without registered face IDs
    // matchName stays zero.
    std::memcpy(status.matchName, name, DsmStatus::kNameBytes);
  }
  return status;
}

void DeviceCan::MakeTxPacket() {
  uint8_t first[DsmStatusFrames::kDataBytes];
  uint8_t second[DsmStatusFrames::kDataBytes];
  DsmStatusFrames::Build(ReadStatus(), first, second);
  // Both frames go out in each period; a refused identifier skips only its own frame.
  SendStatusFrame(mTxId1, first);
  SendStatusFrame(mTxId2, second);
}

bool DeviceCan::SendStatusFrame(uint32_t id, const uint8_t data[DsmStatusFrames::kDataBytes]) {
  canid_t frameId = 0;
  // mTxId1 is passed for both frames, so an extended first identifier also makes the second frame
  // extended.
  if (!DsmStatusFrames::FrameId(id, mTxId1, &frameId)) {
    // The warning appears once until the next SetCanData, whichever identifier was refused; each
    // refused send still returns false.
    if (!mTxIdRefused) {
      mTxIdRefused = true;
      DeviceDebug::Print(DeviceDebug::Yellow, "CAN Tx ID %x does not fit 29 bits: not sent%s\n", id, "");
    }
    return false;
  }
  canfd_frame frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.can_id = frameId;
  frame.len = DsmStatusFrames::kDataBytes;
  std::memcpy(frame.data, data, DsmStatusFrames::kDataBytes);
  // Classic 16-byte records until an FD record has been received, then 72-byte ones; the length
  // byte stays 8 either way.
  return SendSocketCanRaw(&frame, mFdSeen ? CANFD_MTU : CAN_MTU);
}

void DeviceCan::onTimeOut() {
  ApplyPendingFactors();
  // After a report, time-outs only keep applying factors and are no longer counted.
  if (mTimeoutReported) return;
  // mPollTimeouts is not reset by frames; a report needs kSilentPolls (102) time-outs in total,
  // about 10 s of 100 ms polls.
  const int count = ++mPollTimeouts;
  if (count < kSilentPolls) return;
  // No report when speed comes from the secondary signal, or when at least kFramesForData (10)
  // frames have been counted since the last refresh.
  if (ConfigManager::Instance()->GetCalibConf()->Speed.Signal != 0 || mRelayFrames >= kFramesForData) return;
  mService.SetDiagnosisFlag(kCanTimeoutDiagnosis);
  DeviceDebug::Print(DeviceDebug::Red, "%s:%s:%d: error: CAN ERROR!!!(TIME OUT) %d %s\n", "device_can", "onTimeOut",
                     811, count, "");
  mTimeoutReported = true;
}

}  // namespace fompkg
