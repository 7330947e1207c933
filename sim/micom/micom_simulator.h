// MicomSimulator: the vehicle micro-controller of the simulated board on the
// serial path. It holds two pseudo-terminals and links the root's
// /dev/ttyS4 and /dev/ttyS3 to them.
//
// On ttyS4 it answers the device's frames as the micro-controller does: a
// version request (13) with its version, the CAN baud rate (6) with an
// acknowledgement, a super-capacitor request (16) with its voltage, and,
// once it saw a whole cycle of identifier frames (one came again), the
// identifiers with 7. It notes each identifier it was given.
// On ttyS3 it relays, every 100 ms, one CAN frame (id byte 0x01) per
// identifier it was given, the vehicle plan's state at that moment of the
// scenario clock encoded with the plan's layout.
//
// Every ttyS4 frame, both ways, and each change of the relayed state goes to
// the log, timed on CLOCK_MONOTONIC. Switches make it misbehave: silent
// (never a byte), stray (one stray byte on each line first), noise (a few
// random bytes between relayed frames now and then), chatty (an unasked
// ttyS4 frame every 500 ms).
#ifndef SIM_MICOM_MICOM_SIMULATOR_H_
#define SIM_MICOM_MICOM_SIMULATOR_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/micom/can_encoder.h"
#include "sim/micom/pty_line.h"
#include "sim/micom/scenario_time.h"
#include "sim/micom/vehicle_plan.h"

class MicomSimulator {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Options {
    int versionMajor = 2;
    int versionMinor = 4;
    uint32_t superCap = 4900;  // as the micro-controller reports it
    bool silent = false;
    bool stray = false;
    bool noise = false;
    bool chatty = false;
  };

  MicomSimulator(const VehiclePlan& plan, const Options& options, FILE* log);

  MicomSimulator(const MicomSimulator&) = delete;
  MicomSimulator& operator=(const MicomSimulator&) = delete;

  // Opens both lines and links the host paths to them.
  bool Open(const std::string& txLink, const std::string& rxLink, std::string* error);
  // The scenario clock's zero, when known; asked on every relay until it
  // answers (until then the plan's state at 0 is relayed).
  void SetZeroSource(ScenarioTime::ZeroSource zero) { mTime.SetZeroSource(std::move(zero)); }
  void Run(const std::atomic<bool>& stop);

  const std::string& txName() const { return mTx.pty.name(); }
  const std::string& rxName() const { return mRx.pty.name(); }

 private:
  struct Line {
    PtyLine pty;
    std::vector<uint8_t> pending;
  };

  void ReadTx();
  void Answer(const uint8_t* frame);
  void Relay(SteadyTime now);
  void Send(Line& line, const uint8_t* bytes, size_t size);
  void SendTx(const std::array<uint8_t, 17>& frame, const char* meaning);
  void Log(const char* direction, const uint8_t* frame, const std::string& meaning);
  double Seconds(SteadyTime now);

  const VehiclePlan& mPlan;
  Options mOptions;
  FILE* mLog;
  CanEncoder mEncoder;
  Line mTx;
  Line mRx;
  std::map<uint8_t, uint32_t> mIdentifiers;  // frame id -> CAN identifier it carried
  std::vector<uint8_t> mCycle;               // identifier frame ids seen since the last repeat
  bool mLinkUp = false;
  bool mStraySent = false;
  std::optional<VehicleState> mRelayed;
  ScenarioTime mTime;
  std::mt19937 mRandom{7};
};

#endif  // SIM_MICOM_MICOM_SIMULATOR_H_
