// DeviceGps: the GPS module on its serial port ("/dev/ttyS7", 9600 baud, raw)
// and its thread "DeviceGPSTh". It assembles NMEA sentences (and u-blox UBX
// acknowledgements) byte by byte, hands each sentence to the NMEA parser,
// decides when the fix is trustworthy (5 s of reports with a fix; dropped
// after 5 s without one), filters the speed, sets the board's clock from GPS
// time once, configures a u-blox receiver in four acknowledged steps and
// sends cold or hot starts on request. After every sentence, and at least
// once a second, it calls its fix callback with speed (km/h), course,
// latitude, longitude, satellites used and validity. The callback's validity
// is that of the position: a trusted fix whose first reports are still held
// off carries no position yet (0, 0) and is reported as not valid until the
// receiver's position has been taken.
//
// All reading, parsing and writing happens on the thread; SendColdStart and
// SendHotStart only set flags. Intervals use the steady clock.
#ifndef MAIN_KORA_DEVICE_GPS_H_
#define MAIN_KORA_DEVICE_GPS_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "main/kora/base/clock.h"
#include "main/kora/device/device_serial.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/device/nmea_parse.h"

class DeviceGps : public DeviceThread, public DeviceSerial {
 public:
  // (speed km/h, course degrees, latitude, longitude, satellites used, fix valid)
  using FixCallback = std::function<void(double, double, double, double, int, bool)>;
  // The 20 signal-to-noise values (dB) of the last satellite report.
  using SatelliteCallback = std::function<void(int*)>;

  static constexpr const char* kDefaultPort = "/dev/ttyS7";
  static constexpr size_t kLineSize = 256;
  static constexpr std::chrono::milliseconds kPollPeriod{1000};
  static constexpr std::chrono::milliseconds kPreTestWait{2000};
  static constexpr long long kValidityMs = 5000;
  static constexpr int kSpeedHoldOff = 30;
  static constexpr int kPositionHoldOff = 90;
  static constexpr int kConfigDone = 8;

  // "/dev/ttyS7", 9600 baud, 8 bits, raw.
  explicit DeviceGps(const Clock& clock = Clock::System());
  DeviceGps(const char* port, __serial_baudrate_type speed, __serial_databits_type size, bool canonical,
            const Clock& clock = Clock::System());
  ~DeviceGps() override;

  DeviceGps(const DeviceGps&) = delete;
  DeviceGps& operator=(const DeviceGps&) = delete;

  int OnCreate() override;
  void OnDestroy() override;

  void SetFixCallback(FixCallback callback) { mFixCallback = std::move(callback); }
  void SetSatelliteCallback(SatelliteCallback callback) { mSatelliteCallback = std::move(callback); }

  // Start-up test: the port opens and answers within 2 s (result 0), else 1.
  void gpsPreTest();
  int GetGpsPreTestRes() const { return mPreTestRes; }
  // Opens the port for the thread.
  void OpenDevice();
  void Close();
  void SendColdStart() { mColdStart.store(true); }
  void SendHotStart() { mHotStart.store(true); }
  // The stricter fix and speed rules.
  void setAccuracyMode(bool on) { mAccuracy = on; }

  void Run() override;
  // Reads what the port holds, byte by byte, up to the end of one sentence:
  // 1 with the parser's mask in `mask` when a sentence was parsed, 0 when
  // the port holds no more for now, -1 at the port's end (its other end
  // left) or on a read error.
  int OnReceive(unsigned int* mask);
  // OnReceive's step: takes one byte of the line (UBX framing, NMEA
  // sentences, resynchronisation); 1, with the parser's mask in `mask`,
  // when it completed a parsed sentence. Tests feed it directly.
  int Feed(uint8_t byte, unsigned int* mask);
  // Takes the parsed values over (speed, course, position, time, signal).
  void OnParse(unsigned int mask);
  // Decides the fix validity; mask 1: only a poll time-out.
  void Monitor(unsigned int mask);
  // Sets the clock from GPS time, once per process: true when taken.
  bool TimeAdapted();
  void CalculateSnrAvr();
  // One pass of the receiver commands (starts, configuration steps).
  void WriteCommand();
  // Milliseconds of the steady clock.
  long long getClock() const;

  // Read-outs for the owner and tests.
  // The fix is trusted (it sets the clock, counts the signal average).
  bool IsValid() const { return mValid; }
  // A trusted fix with the receiver's position taken: the validity the fix
  // callback reports.
  bool HasPosition() const { return mValid && mPositionTaken; }
  double GetSpeed() const { return mSpeed; }
  double GetLatitude() const { return mLatitude; }
  double GetLongitude() const { return mLongitude; }
  int GetConfigStep() const { return mConfigStep; }
  int GetFixMode() const { return mCurMode; }
  const nmea_record& GetParser() const { return mParser; }

 private:
  void ResyncTo(const char* what);
  void ClearLine() { mPos = 0; }
  void WriteAll(const uint8_t* data, size_t length);

  const Clock& mClock;
  FixCallback mFixCallback;
  SatelliteCallback mSatelliteCallback;
  uint8_t mLine[kLineSize] = {};
  double mSpeed = 0;
  double mLatitude = 0;
  double mLongitude = 0;
  int mSatellitesUsed = 0;
  double mCourse = 0;
  nmea_calendar mFixTime = {};
  bool mValid = false;
  bool mPositionTaken = false;  // latitude and longitude are the receiver's
  int mPreTestRes = 0;
  nmea_record mParser;
  bool mClockSet = false;
  int mSnr[NMEA_MAXCHANNELS] = {};
  int mConfigStep = 0;
  std::atomic<bool> mColdStart{false};
  std::atomic<bool> mHotStart{false};
  int mHdop = 0;
  int mCurMode = NMEA_MODE_NO_FIX;
  int mSpeedHold = kSpeedHoldOff;
  int mPositionHold = kPositionHoldOff;
  bool mAccuracy = false;
  bool mNtpInUse = false;
  // The reader's state.
  size_t mPos = 0;
  long long mLastGood = 0;
  bool mStarted = false;
  std::atomic<bool> mPollErrorLogged{false};
};

#endif  // MAIN_KORA_DEVICE_GPS_H_
