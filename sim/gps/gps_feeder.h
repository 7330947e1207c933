// GpsFeeder: the simulated GPS module. It holds a pseudo-terminal, links the
// board's serial port under the root (/dev/ttyS7) to its other end, and
// writes one fix's NMEA sentences per period from the track. What the device
// writes is read and dropped, except that with the u-blox option each
// configuration message (class 06) is acknowledged (ACK-ACK), as a u-blox
// receiver does. Each change of what it reports (speed, no fix, silent) is
// said on standard output with its monotonic time, for the board's account.
#ifndef SIM_GPS_GPS_FEEDER_H_
#define SIM_GPS_GPS_FEEDER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/gps/gps_track.h"

class GpsFeeder {
 public:
  GpsFeeder(const GpsTrack& track, std::chrono::milliseconds period, bool ublox);
  ~GpsFeeder();

  GpsFeeder(const GpsFeeder&) = delete;
  GpsFeeder& operator=(const GpsFeeder&) = delete;

  // Opens the pseudo-terminal and links `linkPath` (a host path) to it.
  bool Open(const std::string& linkPath, std::string* error);
  const std::string& ptyName() const { return mPtyName; }
  // The track's zero.
  void SetZero(std::chrono::steady_clock::time_point zero) { mZero = zero; }
  // The track's zero is the scenario clock's, once the camera announces it
  // in its log; until then the track's start is sent.
  void ZeroFrom(const std::string& cameraLog) { mZeroLog = cameraLog; }
  // Sends until `stop` is set.
  void Run(const std::atomic<bool>& stop);

 private:
  void SendFix();
  void ReadDevice();
  void Write(const std::string& bytes);
  void Report(const GpsState& state);

  const GpsTrack& mTrack;
  std::chrono::milliseconds mPeriod;
  bool mUblox;
  int mMaster = -1;
  int mSlave = -1;  // held, so the line never hangs up between the device's opens
  std::string mPtyName;
  std::chrono::steady_clock::time_point mZero;
  std::string mZeroLog;  // the camera's log, while the zero is still to be read from it
  std::string mReported;  // what the last fix said (speed, no fix, silent)
  std::vector<uint8_t> mFromDevice;
};

#endif  // SIM_GPS_GPS_FEEDER_H_
