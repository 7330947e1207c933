// SerialMicomTx: the transmit side of the serial micro-controller link, on
// /dev/ttyS4 at 115200 baud. It tells the micro-controller which CAN
// identifiers to forward (speed, engine speed, brake, turn signals) and at
// which CAN baud rate, asks for its firmware version and super-capacitor
// voltage, sends a keep-alive frame and kicks the hardware watchdog
// /dev/watchdog.
//
// Handshake, on the read time-out's tick (100 ms while it lasts):
//   version request until a version came -> baud-rate frame until it is
//   acknowledged (6) -> the identifiers, one per tick, until they are
//   acknowledged (7) -> steady: every 2 s the settings are re-read, a
//   keep-alive sent and the watchdog kicked.
// Every 20th handshake tick (the first included) re-reads the settings,
// sends a keep-alive and kicks instead. In factory mode (no serial number)
// the steady tick also asks for the super-capacitor voltage, sends the
// factory speed source (identifier 0x316) and, until one came, a version
// request.
//
// The tick only runs after a second without a completed read; a frame
// arriving at least once a second would hold it off for good, so the frame
// handler keeps the micro-controller and the watchdog alive itself once 2 s
// passed since the last kick. A read out of step drops the reader back to
// hunting for a frame trailer.
//
// The worker runs the tick and the frame handler; Start, Stop, CancelTimer
// and stop_watchdog come from other threads. The link mutex covers the tick,
// the frame handler and Start/Stop.
#ifndef MAIN_KORA_SERIAL_SERIAL_MICOM_TX_H_
#define MAIN_KORA_SERIAL_SERIAL_MICOM_TX_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/serial/micom_frame.h"
#include "main/kora/serial/micom_frame_reader.h"
#include "main/kora/serial/rserial.h"

class SerialMicomTx : public RSerial {
 public:
  static constexpr const char* kPort = "/dev/ttyS4";
  static constexpr int kBaud = 115200;
  static constexpr const char* kWatchdog = "/dev/watchdog";
  static constexpr int kReadTimeoutMs = 1000;
  static constexpr int kHandshakeTickMs = 100;
  static constexpr int kSteadyTickMs = 2000;
  static constexpr unsigned kReloadEvery = 20;
  // The frame handler kicks once this long passed since the last kick.
  static constexpr std::chrono::milliseconds kKickInterval{2000};
  static constexpr uint8_t kSpeedModeNone = 0;
  static constexpr uint8_t kSpeedModeCan = 1;
  static constexpr uint8_t kSpeedModeTurnSignals = 2;

  // `clock` times the kicks of the frame handler.
  explicit SerialMicomTx(const Clock& clock = Clock::System());
  ~SerialMicomTx() override;

  // Read time-out 1000 ms, the port, the first frame read, the settings, the
  // watchdog. Returns 1 (a port that does not open leaves the link silent).
  int Start();
  // Cancels the tick, stops the worker and closes the watchdog; returns 1.
  int Stop();
  // Re-bases the tick after the system clock was set: it resumes 2 s later.
  void CancelTimer();
  // Suppresses (true) or allows keep-alive frames; watchdog kicks go on.
  void stop_watchdog(bool stop);

 protected:
  unsigned OnReadBytes(unsigned count) override;
  int OnTimeout() override;

 private:
  void SetCanData();
  void OnParser();
  void SetCanSpeedData();
  void SetCanLetfSignal();
  void SetCanRightSignal();
  void SetCanBrakeSignal();
  void SetCanRpm();
  void SetBaudRate();
  void ManufactureSpeed();
  void TakeVersion();
  void TakeSupercapVolt();
  void KeepAlive();
  void OpenWDT();
  void KeepAliveWDT();
  void CloseWDT();

  // One identifier step of the handshake: sends the frame of the next
  // configured identifier (skipping those that are 0); false when none is.
  bool SendNextIdentifier();
  void Send(const MicomFrame::Bytes& frame);
  // Keep-alive and kick, noting when.
  void KeepAliveAndKick();

  C11Mutex<std::mutex> mLinkMutex;
  uint8_t mTxFrame[128] = {};
  uint8_t mRxFrame[128] = {};
  uint32_t mSpeedId = 0;
  uint32_t mRpmId = 0;
  uint32_t mLeftId = 0;
  uint32_t mRightId = 0;
  uint32_t mBrakeId = 0;
  uint8_t mSpeedMode = kSpeedModeNone;
  int mIdsAcknowledged = 0;
  uint32_t mCanBaudRate = 0;
  int mBaudAcknowledged = 0;
  int mWatchdogFd = -1;
  bool mFactoryMode = false;
  bool mVersionKnown = false;
  int mVersionMajor = 0;
  int mVersionMinor = 0;
  std::atomic<bool> mKeepAliveSuppressed{false};

  // Once statics of the link: the handshake's tick counter and identifier
  // step.
  uint32_t mTickCount = 0;
  int mIdentifierStep = 0;

  const Clock& mClock;
  MicomFrameReader mReader{MicomFrameReader::Step::kFramed};
  Clock::SteadyTime mLastKick{};
};

#endif  // MAIN_KORA_SERIAL_SERIAL_MICOM_TX_H_
