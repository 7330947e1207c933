/*
 * Receives the micro-controller's relayed CAN frames and turns them into vehicle signals on the
 * shared state board. Each completed read goes to OnReadBytes under the link mutex: it refreshes
 * the decoder's settings, lets the frame reader size the next read and, once a whole frame sits at
 * the start of the buffer, copies it into mFrame for OnParser. OnParser picks out the CAN
 * identifier and data bytes and hands the data to each signal handler whose configured identifier
 * matches. OnTimeout runs only when reads go quiet and uses the frame count kept by OnParser to
 * raise the CAN time-out diagnosis.
 */
#include "main/kora/serial/serial_micom_rx.h"

#include <cstring>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/serial/vehicle_link_service.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {
constexpr size_t kCanIdAt = 3;
constexpr size_t kCanDataAt = 7;
}  // namespace

SerialMicomRx::SerialMicomRx(VehicleLinkService& service, const Clock& clock)
    : RSerial("SerialMicomRx"), mService(service), mClock(clock) {}

SerialMicomRx::SerialMicomRx() : SerialMicomRx(VehicleLinkService::Device()) {}

SerialMicomRx::~SerialMicomRx() { Stop(); }

int SerialMicomRx::Start() {
  // The worker's OnReadBytes takes this mutex too, so the first read cannot be handled until the
  // factory mode and decoder settings below are in place.
  std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
  SetReadTimeout(kReadTimeoutMs);
  // A port that fails to open issues no read; Start still returns 1.
  if (RSerial::Start(kPort, kBaud) == 1) AsyncReadBytes(mReader.NextSize());
  Manufacture_Mode();
  mSpeedIsSecondary = SpeedIsSecondary();
  SetCanData();
  return 1;
}

int SerialMicomRx::Stop() {
  {
    // Halt runs under the lock but the join does not: a handler blocked on this mutex could never
    // finish if the join waited while it was held.
    std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
    CancelReadTimer();
    Halt();
  }
  JoinWorker();
  return 1;
}

void SerialMicomRx::Manufacture_Mode() { mFactoryMode = ConfigManager::Instance()->GetSerial().empty(); }

bool SerialMicomRx::SpeedIsSecondary() const { return ConfigManager::Instance()->GetCalibConf()->Speed.Signal != 0; }

void SerialMicomRx::SetCanData() { mDecoder.Configure(ConfigManager::Instance()->GetCANData(), mFactoryMode); }

unsigned SerialMicomRx::OnReadBytes(unsigned count) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
  // Configure returns at once when the settings and factory mode are unchanged, so calling it on
  // every read costs one comparison.
  SetCanData();
  bool frame = false;
  const unsigned next = mReader.Feed(Buffer(), count, &frame);
  if (frame) {
    std::memcpy(mFrame, Buffer(), MicomFrame::kSize);
    OnParser();
  }
  return next;
}

void SerialMicomRx::OnParser() {
  // Only frames of kind 1 or 2 carry a CAN frame; others are dropped before they count toward
  // mRelayFrames.
  const uint8_t kind = MicomFrame::Id(mFrame) & 0x0F;
  if (kind != 1 && kind != 2) return;
  const uint32_t id = bytecodec::GetBe32(mFrame + kCanIdAt);
  const uint8_t* data = mFrame + kCanDataAt;
  // The checks are independent, so one CAN identifier configured for several signals feeds each of
  // them from the same data bytes.
  if (mDecoder.Matches(VehicleSignal::kSpeed, id)) CarSpeed(data);
  if (mDecoder.Matches(VehicleSignal::kLeft, id)) LeftTurnSignal(data);
  if (mDecoder.Matches(VehicleSignal::kRight, id)) RigntTurnSignal(data);
  if (mDecoder.Matches(VehicleSignal::kBrake, id)) BrakeSignal(data);
  if (mDecoder.Matches(VehicleSignal::kRpm, id)) RpmSignal(data);

  // The count stops at kFramesForReboot, so it cannot overflow on a long-running link and still
  // satisfies the reboot test below.
  if (mRelayFrames < kFramesForReboot) ++mRelayFrames;
  // CAN data is back after a time-out: the box restarts, once.
  if (mTimeoutReported && mRelayFrames >= kFramesForReboot && !mRebootRequested) {
    mRebootRequested = true;
    mService.RequestReboot();
  }
}

void SerialMicomRx::CarSpeed(const uint8_t* data) {
  // The speed is decoded and kept even when no board exists yet.
  mLastSpeed = mDecoder.Speed(data);
  SharedData* board = SharedManager::Board();
  if (board == nullptr) return;
  // Speed.Signal is read again on every speed frame, so a settings change moves the speed between
  // main and secondary without a restart.
  mSpeedIsSecondary = SpeedIsSecondary();
  if (mSpeedIsSecondary) {
    board->SetSubSpeed(mLastSpeed);
  } else {
    board->SetSpeed(mLastSpeed);
  }
}

void SerialMicomRx::RpmSignal(const uint8_t* data) {
  if (SharedData* board = SharedManager::Board()) board->SetRpm(mDecoder.Rpm(data));
}

void SerialMicomRx::BrakeSignal(const uint8_t* data) {
  if (SharedData* board = SharedManager::Board()) board->SetBrakeSignal(mDecoder.On(VehicleSignal::kBrake, data));
}

void SerialMicomRx::LeftTurnSignal(const uint8_t* data) {
  const bool on = mDecoder.On(VehicleSignal::kLeft, data);
  CheckTime(on);
  if (SharedData* board = SharedManager::Board()) board->SetLeftTurnSignal(on);
  AnnounceTurnSignals();
}

void SerialMicomRx::RigntTurnSignal(const uint8_t* data) {
  const bool on = mDecoder.On(VehicleSignal::kRight, data);
  CheckTime(on);
  if (SharedData* board = SharedManager::Board()) board->SetRightTurnSignal(on);
  AnnounceTurnSignals();
}

void SerialMicomRx::AnnounceTurnSignals() {
  // Only the first turn-signal frame ever announces that turn signals are present.
  if (mTurnSignalsAnnounced) return;
  mTurnSignalsAnnounced = true;
  if (SharedData* board = SharedManager::Board()) board->SetLeft_RightSig(true);
}

void SerialMicomRx::CheckTime(bool on) {
  if (on) mLastTurnOn = mClock.SteadyNow();
}

int SerialMicomRx::OnTimeout() {
  std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
  // mRelayFrames is never reset, so once 10 frames have come this stays quiet for good. Example: 3
  // frames then silence gives the diagnosis every 5 s; 101 frames in all after that request the
  // reboot in OnParser.
  if (!SpeedIsSecondary() && mRelayFrames < kFramesForData) {
    mService.SetDiagnosisFlag(kCanTimeoutDiagnosis);
    DeviceDebug::Print(DeviceDebug::Red, "%s:%s:%d: error: CAN ERROR!!!(TIME OUT)%s\n", "serial/serial_micom_rx",
                       "OnTimeout", 131, "");
    mTimeoutReported = true;
  }
  // The returned delay makes the check repeat every 5 s while no read completes.
  return kSilenceCheckMs;
}
