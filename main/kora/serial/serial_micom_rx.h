// SerialMicomRx: the receive side of the serial micro-controller link, on
// /dev/ttyS3 at 1,500,000 baud. The micro-controller relays the CAN frames
// that SerialMicomTx configured, each as a 17-byte frame:
//
//   2     frame id; its low nibble must be 1 or 2
//   3-6   CAN identifier, big-endian
//   7-14  CAN data bytes 0 to 7
//
// The reader hunts byte by byte for a trailer 0x0F, then reads whole frames
// (MicomFrameReader). Speed, engine speed, brake and turn signals are decoded
// by the _CAN_DATA settings (VehicleSignalDecoder; the settings are re-read
// on every completed read) into the shared state board: the speed as the
// main speed when the Speed.Signal setting is 0, else as the secondary one.
//
// The read time-out (8 s) is the link's silence check: while the speed comes
// from the vehicle and fewer than 10 frames have ever come, the service
// thread gets the CAN time-out diagnosis (16) every 5 s; once 101 frames
// came after that, a reboot is requested (once).
//
// Everything runs on the worker except Start and Stop, which take the link
// mutex.
#ifndef MAIN_KORA_SERIAL_SERIAL_MICOM_RX_H_
#define MAIN_KORA_SERIAL_SERIAL_MICOM_RX_H_

#include <cstdint>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/serial/micom_frame.h"
#include "main/kora/serial/micom_frame_reader.h"
#include "main/kora/serial/rserial.h"
#include "main/kora/serial/vehicle_signal_decoder.h"

class VehicleLinkService;

class SerialMicomRx : public RSerial {
 public:
  static constexpr const char* kPort = "/dev/ttyS3";
  static constexpr int kBaud = 1500000;
  static constexpr int kReadTimeoutMs = 8000;
  static constexpr int kSilenceCheckMs = 5000;
  static constexpr int kFramesForData = 10;
  static constexpr int kFramesForReboot = 101;
  static constexpr uint32_t kCanTimeoutDiagnosis = 16;

  explicit SerialMicomRx(VehicleLinkService& service, const Clock& clock = Clock::System());
  SerialMicomRx();
  ~SerialMicomRx() override;

  // Read time-out 8000 ms, the port, hunting for a frame, the factory mode
  // and the speed's destination. Returns 1.
  int Start();
  // Cancels the tick and stops the worker; returns 1.
  int Stop();

 protected:
  unsigned OnReadBytes(unsigned count) override;
  int OnTimeout() override;

 private:
  void SetCanData();
  void Manufacture_Mode();
  void OnParser();
  void CarSpeed(const uint8_t* data);
  void RpmSignal(const uint8_t* data);
  void LeftTurnSignal(const uint8_t* data);
  void RigntTurnSignal(const uint8_t* data);
  void BrakeSignal(const uint8_t* data);
  // Notes when a turn signal was last seen on (no hold rule applies it).
  void CheckTime(bool on);
  void AnnounceTurnSignals();
  // Speed.Signal, read live: true when the vehicle speed is the secondary
  // speed.
  bool SpeedIsSecondary() const;

  C11Mutex<std::mutex> mLinkMutex;
  MicomFrameReader mReader{MicomFrameReader::Step::kHunting};
  uint8_t mFrame[MicomFrame::kSize] = {};
  VehicleSignalDecoder mDecoder{"SerialMicomRx"};
  uint8_t mLastSpeed = 0;
  int mRelayFrames = 0;
  bool mTimeoutReported = false;
  bool mFactoryMode = false;
  bool mSpeedIsSecondary = false;
  bool mTurnSignalsAnnounced = false;

  bool mRebootRequested = false;
  Clock::SteadyTime mLastTurnOn{};
  VehicleLinkService& mService;
  const Clock& mClock;
};

#endif  // MAIN_KORA_SERIAL_SERIAL_MICOM_RX_H_
