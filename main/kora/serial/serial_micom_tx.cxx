/*
 * Drives the micro-controller over its serial line and keeps it and the hardware watchdog alive.
 * Incoming frames reach OnReadBytes, which fills mRxFrame and lets OnParser record
 * acknowledgements, the version and the super-capacitor voltage. OnTimeout reads those flags to
 * pick what the next tick sends, and each frame goes out through Send as a synchronous write on
 * the worker. Keep-alives and watchdog kicks share KeepAliveAndKick, which stamps mLastKick so the
 * frame handler can tell when the tick has been held off for too long. The link mutex orders the
 * tick, the frame handler, Start and Stop.
 */
#include "main/kora/serial/serial_micom_tx.h"

#include <fcntl.h>
#include <linux/watchdog.h>

#include <cerrno>
#include <cstring>

#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/serial/vehicle_signal_decoder.h"
#include "platform/device_nodes.h"

namespace {
constexpr uint8_t kSpeedFromCanAbove = 9;
constexpr uint8_t kFromCan = 10;
constexpr int kIdentifierSteps = 5;
}  // namespace

SerialMicomTx::SerialMicomTx(const Clock& clock) : RSerial("SerialMicomTx"), mClock(clock) {}

SerialMicomTx::~SerialMicomTx() { Stop(); }

int SerialMicomTx::Start() {
  std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
  SetReadTimeout(kReadTimeoutMs);
  // The reader starts out framed, so the first read asks for exactly one frame.
  if (RSerial::Start(kPort, kBaud) == 1) AsyncReadBytes(MicomFrame::kSize);
  SetCanData();
  // CloseWDT resets the descriptor to -1, so a Start after Stop opens the watchdog again.
  if (mWatchdogFd < 0) OpenWDT();
  // Stamping the kick time now makes the frame handler wait a full interval before its first kick.
  mLastKick = mClock.SteadyNow();
  return 1;
}

int SerialMicomTx::Stop() {
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
    CancelReadTimer();
    Halt();
    // Kicks run under this same lock, so once the descriptor is closed and set to -1 no later
    // handler uses it.
    CloseWDT();
  }
  // A handler may wait for the link mutex: joined once it is free.
  JoinWorker();
  return 1;
}

void SerialMicomTx::CancelTimer() { CancelReadTimer(); }

// Atomic because it is set from other threads while the worker reads it in KeepAlive.
void SerialMicomTx::stop_watchdog(bool stop) { mKeepAliveSuppressed.store(stop); }

void SerialMicomTx::SetCanData() {
  ConfigManager* config = ConfigManager::Instance();
  const _CAN_DATA can = config->GetCANData();
  mCanBaudRate = static_cast<uint32_t>(can.Baudrate);
  // A speed type above 9 takes the speed from CAN; any other type sends mode none with identifier
  // 0.
  if (can.Speed.Type > kSpeedFromCanAbove) {
    mSpeedId = static_cast<uint32_t>(can.Speed.Mid);
    mSpeedMode = kSpeedModeCan;
  } else {
    mSpeedId = 0;
    mSpeedMode = kSpeedModeNone;
  }
  if (can.Left.Type == kFromCan) {
    mLeftId = static_cast<uint32_t>(can.Left.Id);
    mRightId = static_cast<uint32_t>(can.Right.Id);
    // Turn signals from CAN override the speed mode even when the speed also comes from CAN.
    // Example: Speed.Type 10 and Left.Type 10 give mode 2 with mSpeedId still set to Speed.Mid.
    mSpeedMode = kSpeedModeTurnSignals;
  } else {
    mLeftId = 0;
    mRightId = 0;
  }
  // An identifier left at 0 is skipped by SendNextIdentifier.
  mBrakeId = can.Brake.Type == kFromCan ? static_cast<uint32_t>(can.Brake.Id) : 0;
  mRpmId = can.RPM.Type == kFromCan ? static_cast<uint32_t>(can.RPM.Mid) : 0;
  mFactoryMode = config->GetSerial().empty();
}

// --- Frames received ---------------------------------------------------------

unsigned SerialMicomTx::OnReadBytes(unsigned count) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
  bool frame = false;
  const unsigned next = mReader.Feed(Buffer(), count, &frame);
  if (frame) {
    // The frame fills only the first kSize bytes; zeroing first leaves nothing from an earlier
    // frame behind it.
    std::memset(mRxFrame, 0, sizeof(mRxFrame));
    std::memcpy(mRxFrame, Buffer(), MicomFrame::kSize);
    OnParser();
  }
  // Reads coming at least once a second hold the tick off: the
  // micro-controller and the watchdog are kept alive from here then.
  if (mClock.SteadyNow() - mLastKick >= kKickInterval) KeepAliveAndKick();
  return next;
}

void SerialMicomTx::OnParser() {
  switch (MicomFrame::Id(mRxFrame)) {
    case kMicomCanBaudRate:
      mBaudAcknowledged = 1;
      break;
    case kMicomIdsAcknowledged:
      mIdsAcknowledged = 1;
      break;
    case kMicomVersion:
      mVersionMajor = mRxFrame[MicomFrame::kPayloadAt];
      mVersionMinor = mRxFrame[MicomFrame::kPayloadAt + 1];
      if (SharedData* board = SharedManager::Board()) board->SetMicomVersion(mVersionMajor, mVersionMinor);
      mVersionKnown = true;
      break;
    case kMicomSuperCap:
      if (SharedData* board = SharedManager::Board()) {
        board->SetSuperCapVolt(MicomFrame::Word(mRxFrame, MicomFrame::kPayloadAt));
      }
      break;
    default:
      break;
  }
}

// --- The tick -------------------------------------------------------------------

int SerialMicomTx::OnTimeout() {
  std::lock_guard<C11Mutex<std::mutex>> lock(mLinkMutex);
  // Factory mode skips the handshake entirely and goes straight to the steady tick.
  if ((mVersionKnown && mBaudAcknowledged && mIdsAcknowledged) || mFactoryMode) {
    SetCanData();
    KeepAliveAndKick();
    if (mFactoryMode) {
      TakeSupercapVolt();
      ManufactureSpeed();
      if (!mVersionKnown) TakeVersion();
    }
    return kSteadyTickMs;
  }
  // The counter starts at 0, so the very first handshake tick and every 20th after it reload and
  // kick instead of advancing the handshake. Example: ticks 0, 20 and 40 reload; tick 1 asks for
  // the version while none has come.
  if (mTickCount++ % kReloadEvery == 0) {
    SetCanData();
    KeepAliveAndKick();
  } else if (!mVersionKnown) {
    TakeVersion();
  } else if (!mBaudAcknowledged) {
    SetBaudRate();
  } else {
    // Identifiers keep cycling each tick until the micro-controller acknowledges them; when none
    // is configured nothing is sent.
    SendNextIdentifier();
  }
  return kHandshakeTickMs;
}

bool SerialMicomTx::SendNextIdentifier() {
  for (int tried = 0; tried < kIdentifierSteps; ++tried) {
    const int step = mIdentifierStep;
    // The step advances before its identifier is checked, so the next call resumes after the last
    // one sent. Example: with only speed and brake set, successive calls send speed, brake, speed,
    // the unset steps being skipped within one call.
    mIdentifierStep = (mIdentifierStep + 1) % kIdentifierSteps;
    switch (step) {
      case 0:
        if (mSpeedId == 0) continue;
        SetCanSpeedData();
        return true;
      case 1:
        if (mRpmId == 0) continue;
        SetCanRpm();
        return true;
      case 2:
        if (mBrakeId == 0) continue;
        SetCanBrakeSignal();
        return true;
      case 3:
        if (mLeftId == 0) continue;
        SetCanLetfSignal();
        return true;
      default:
        if (mRightId == 0) continue;
        SetCanRightSignal();
        return true;
    }
  }
  // Five failed tries advance the step five times, leaving it where it started.
  return false;
}

// --- Frames sent ------------------------------------------------------------------

void SerialMicomTx::Send(const MicomFrame::Bytes& frame) {
  // mTxFrame is larger than a frame; WriteSome sends only the first kSize bytes of it.
  std::memset(mTxFrame, 0, sizeof(mTxFrame));
  std::memcpy(mTxFrame, frame.data(), frame.size());
  const int length = static_cast<int>(MicomFrame::kSize);
  WriteSome(mTxFrame, length);
}

void SerialMicomTx::SetCanSpeedData() { Send(MicomFrame::WithByteAndWord(kMicomSpeedSource, mSpeedMode, mSpeedId)); }

void SerialMicomTx::SetCanLetfSignal() { Send(MicomFrame::WithWord(kMicomLeftTurnId, mLeftId)); }

void SerialMicomTx::SetCanRightSignal() { Send(MicomFrame::WithWord(kMicomRightTurnId, mRightId)); }

void SerialMicomTx::SetCanBrakeSignal() { Send(MicomFrame::WithWord(kMicomBrakeId, mBrakeId)); }

void SerialMicomTx::SetCanRpm() { Send(MicomFrame::WithWord(kMicomRpmId, mRpmId)); }

void SerialMicomTx::SetBaudRate() { Send(MicomFrame::WithWord(kMicomCanBaudRate, mCanBaudRate)); }

void SerialMicomTx::ManufactureSpeed() {
  // Sends the same fixed identifier that the decoder matches for speed in factory mode.
  Send(MicomFrame::WithByteAndWord(kMicomSpeedSource, kSpeedModeCan, VehicleSignalDecoder::kFactorySpeedId));
}

void SerialMicomTx::TakeVersion() { Send(MicomFrame::Make(kMicomVersion)); }

void SerialMicomTx::TakeSupercapVolt() { Send(MicomFrame::Make(kMicomSuperCap)); }

void SerialMicomTx::KeepAlive() {
  // Suppression drops only this frame; KeepAliveAndKick still kicks the watchdog and updates
  // mLastKick.
  if (mKeepAliveSuppressed.load()) return;
  const uint8_t on = 1;
  Send(MicomFrame::WithPayload(kMicomKeepAlive, &on, 1));
}

void SerialMicomTx::KeepAliveAndKick() {
  KeepAlive();
  KeepAliveWDT();
  mLastKick = mClock.SteadyNow();
}

// --- The hardware watchdog ----------------------------------------------------------

void SerialMicomTx::OpenWDT() {
  mWatchdogFd = DeviceNodes::Open(kWatchdog, O_RDWR);
  // A failed open is only logged; with a negative descriptor every kick is skipped until a later
  // Start retries.
  if (mWatchdogFd < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "open error: %s(%s)%s\n", std::strerror(errno), kWatchdog, "");
    return;
  }
  int timeout = 0;
  // A failure here is only logged and the descriptor stays open.
  if (DeviceNodes::Ioctl(mWatchdogFd, WDIOC_GETTIMEOUT, &timeout) != 0) {
    DeviceDebug::Print(DeviceDebug::Red, "watchdog gettimeout failure\r\n%s\n", "");
  }
}

void SerialMicomTx::KeepAliveWDT() {
  if (mWatchdogFd < 0) return;
  int ignored = 0;
  DeviceNodes::Ioctl(mWatchdogFd, WDIOC_KEEPALIVE, &ignored);
}

void SerialMicomTx::CloseWDT() {
  if (mWatchdogFd < 0) return;
  DeviceNodes::Close(mWatchdogFd);
  mWatchdogFd = -1;
}
