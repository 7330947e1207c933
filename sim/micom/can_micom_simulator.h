// CanMicomSimulator: the vehicle micro-controller of the simulated board on
// the CAN path. It holds the pseudo-terminal the root's /dev/ttyVMS0 links
// to and is a member of the CAN bus stand-in (platform/can_socket).
//
// On /dev/ttyVMS0 it answers the device's 'W' command frames with 'U'
// frames (fompkg/micom_packet): version (0 -> 'S', its version and firmware
// position), serial (10 -> '['), time (8 -> 'W'), product (14 -> ']'),
// super-capacitor (9 -> 'Z') and power information (4 -> 'T': ignition,
// supply voltage, power source and main power from the vehicle plan at that
// moment of the scenario clock); other commands and time frames are only
// logged. The firmware update ('W' 'U' '1' 's' '_') is answered ready ('Q');
// each 1030-byte block is checked (FirmwareReceiver) and acknowledged ('X'
// 5 and its number, a bad one with 6); the finish block brings the result
// ('R'): a complete image is kept in the firmware file and its version, when
// it carries one, is the version from then on.
//
// On the bus (once the device's slcand made the interface) it sends the
// plan's signals: the speed frame every 20 ms, every other identifier of the
// layout every 100 ms; it reads the device's status frames back
// (StatusFrameReader), logs each pair and, once a second when it changed,
// their rate and flags.
//
// Its log (timed on CLOCK_MONOTONIC) holds every frame both ways and notes
// ("note ...") for the account. Switches: silent (never a byte on the line),
// bad checksum (every 'U' frame's checksum is off by one), wrong ack (the
// first time block N arrives it acknowledges N - 1), no acks (blocks are
// never acknowledged), no bus (it never joins the bus).
#ifndef SIM_MICOM_CAN_MICOM_SIMULATOR_H_
#define SIM_MICOM_CAN_MICOM_SIMULATOR_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/can_socket.h"
#include "sim/micom/can_encoder.h"
#include "sim/micom/firmware_receiver.h"
#include "sim/micom/pty_line.h"
#include "sim/micom/scenario_time.h"
#include "sim/micom/status_frame_reader.h"
#include "sim/micom/vehicle_plan.h"

class CanMicomSimulator {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Options {
    int versionMajor = 2;
    int versionMinor = 4;
    int position = 20;    // firmware position (the version frame's third byte)
    int superCap = 49;    // the 'Z' frame's byte
    int productType = 1;  // the ']' frame's first byte
    bool silent = false;
    bool badChecksum = false;
    bool noAcks = false;
    int wrongAckBlock = 0;  // 0: every block acknowledged with its own number
    bool noBus = false;
    std::string interface = "can0";
    std::string firmwarePath;  // where a received image is kept ("": not kept)
  };

  CanMicomSimulator(const VehiclePlan& plan, const Options& options, FILE* log);

  CanMicomSimulator(const CanMicomSimulator&) = delete;
  CanMicomSimulator& operator=(const CanMicomSimulator&) = delete;

  // Opens the line and links `link` to it.
  bool Open(const std::string& link, std::string* error) { return mLine.Open(link, error); }
  void SetZeroSource(ScenarioTime::ZeroSource zero) { mTime.SetZeroSource(std::move(zero)); }
  void Run(const std::atomic<bool>& stop);

  const std::string& lineName() const { return mLine.name(); }

 private:
  void ReadLine(SteadyTime now);
  // Handles the frame or block at the start of `bytes`: the bytes it used,
  // 0 when it needs more.
  size_t TakeFrame(const uint8_t* bytes, size_t size, SteadyTime now);
  void OnCommand(const uint8_t* frame, SteadyTime now);
  void OnBlock(const uint8_t* block);
  void OnFinish();
  void SendU(uint8_t type, const std::vector<uint8_t>& payload, const std::string& meaning);
  void Ack(int code, int block, const std::string& why);
  std::vector<uint8_t> PowerInformation(SteadyTime now);

  void JoinBus();
  void Stream(SteadyTime now, bool everyIdentifier);
  void ReadBus(SteadyTime now);
  void NoteStatusRate();

  void Log(const std::string& text);
  void LogFrame(const char* direction, const uint8_t* frame, size_t size, const std::string& meaning);

  const VehiclePlan& mPlan;
  Options mOptions;
  FILE* mLog;
  CanEncoder mEncoder;
  ScenarioTime mTime;
  PtyLine mLine;
  std::vector<uint8_t> mPending;
  bool mLinkUp = false;
  std::string mPowerNoted;
  std::string mVehicleNoted;

  FirmwareReceiver mFirmware;
  bool mTransfer = false;
  bool mWrongAckSent = false;

  CanSocket mBus;
  SteadyTime mNextJoin{};
  std::vector<uint32_t> mIdentifiers;
  uint32_t mSpeedId = 0;
  StatusFrameReader mStatus;
  int mPairsThisSecond = 0;
  uint16_t mFlagsThisSecond = 0;
  SteadyTime mSecondEnds{};
  int mRateNoted = 0;
  uint16_t mFlagsNoted = 0;
};

#endif  // SIM_MICOM_CAN_MICOM_SIMULATOR_H_
