// Manufacture: the factory test mode. A box without a serial number starts
// only this thread ("manufacture.cxx"): it serves a test station on the
// serial port "/dev/ttyS5" (9600 baud, 8 bits, raw), runs each hardware test
// the station asks for and answers with a response frame (FactoryFrame).
// One test case is pending at a time; a new request replaces it. Cases with
// a window stay pending for that many seconds (on the steady clock): the
// Camera and DIPSwitch cases answer on every pass of the loop (about every
// 100 ms), the GSensor, GPS and Button cases are answered by the callbacks
// of their device threads, the Gpio case answers once its window ended.
// The station writes the serial number with the SetSerial case; after the
// next start the box runs normally. No case ends the test: the thread runs
// until it is stopped.
//
// Threads: the factory thread runs OnInit, Run and OnDeInit; the button, GPS
// and G-sensor device threads call the callbacks, which take the same mutex
// as the loop. Run leaves only on the stop flag; the thread then clears its
// running flag itself (ThreadExit as the last step of OnDeInit), so that
// start-up, which polls IsRunning once a second, sees the end.
//
// Garbled input (noise, a frame cut short, a bad checksum or end byte, an
// unknown case) is logged and dropped; no test holds the session for long
// (every wait is bounded).
#ifndef MAIN_KORA_FACTORY_MANUFACTURE_H_
#define MAIN_KORA_FACTORY_MANUFACTURE_H_

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/device/device_serial.h"
#include "main/kora/factory/factory_frame.h"
#include "main/kora/factory/frame_receiver.h"
#include "main/kora/factory/packet.h"
#include "main/kora/warning/notify_vibrator.h"

class DeviceButton;
class DeviceGps;
class DeviceGsensor;

class Manufacture : public DeviceThread, public DeviceSerial, public Singleton<Manufacture> {
 public:
  static constexpr const char* kClassName = "manufacture.cxx";
  static constexpr const char* kPort = "/dev/ttyS5";
  static constexpr std::chrono::milliseconds kPassPeriod{100};
  // How long a response may wait for room on the line.
  static constexpr std::chrono::milliseconds kWriteLimit{1000};
  // How long the Ethernet case waits for eth0 to come up.
  static constexpr std::chrono::milliseconds kEthernetUpLimit{5000};
  static constexpr std::chrono::milliseconds kEthernetUpStep{100};
  static constexpr int kEthernetAttempts = 21;
  static constexpr std::chrono::milliseconds kEthernetAttemptGap{300};
  static constexpr std::chrono::seconds kSpeakerRecording{5};
  static constexpr std::chrono::seconds kLanguagePause{2};

  // Sets everything up at once (OnCreate): the board's outputs, the
  // cameras and display, the devices. `clock` measures the windows and
  // paces the waits.
  explicit Manufacture(const Clock& clock = Clock::System());
  // Stops the thread (waiting for the case it runs), then OnDestroy.
  ~Manufacture() override;

  Manufacture(const Manufacture&) = delete;
  Manufacture& operator=(const Manufacture&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  // Factory service mode, cameras, display and the devices.
  int OnCreateSystem();
  int OnInit() override;
  void Run() override;
  // Asks the loop to leave; the loop closes the port as it leaves.
  void Stop();
  // Stops the thread and waits until it ended itself (it is never joined:
  // it detaches itself as it ends); 1 when it was running.
  int StopUntilExit() override;
  void OnDeInit() override;

  // Reads what the port holds into the receiver: the length of a complete
  // frame copied into `frame` (FactoryFrame::kMaxFrame bytes), else 0.
  int OnReceive(uint8_t* frame);
  // Checks a complete frame and accepts its case: 1 accepted, 0 rejected.
  // Throws GenericException for a frame shorter than its length byte says.
  int OnParse(uint8_t* frame, size_t length);
  // The case a read request asks for when the request is sound (start
  // word, checksum, end byte) and the case is in the table; else 0, and the
  // reason logged.
  static int CheckRequest(const FactoryFrame::Request& request);
  // Runs the pending case's action; its window in seconds (0: done).
  int OnProcess();
  // Ends the pending case once more than `window` seconds passed.
  void OnTimer(int window);
  // Answers the pending case with `n` data bytes.
  void TC_Response(const uint8_t* data, size_t n);
  // 1 when eth0 is up, 0 when it is down or cannot be asked.
  int IsEthernetUp();

  void onGsensorCallback(int x, int y, int z);
  // The 20 signal-to-noise values of the GPS module's last report.
  void onGpsCallback(int* snr);
  void onButtonCallback(int type, int times);
  void onWifiCallback(int state);

  // For tests: the case pending now (0: none).
  int PendingCase();

  // Whether the process-wide factory thread exists and runs. Start-up polls
  // this: it never looks at an object that the shut-down is deleting.
  static bool InstanceRunning();
  // Deletes the process-wide object (waiting for its thread to end) and
  // clears the instance; InstanceRunning waits for this to finish.
  static void Delete();

 protected:
  // Waits at most `period` for the port (`entry`); poll()'s result. Tests
  // that drive the clock let an idle pass spend `period` on it.
  virtual int WaitForPort(pollfd* entry, std::chrono::milliseconds period);

 private:
  // One row of the case table.
  enum class Reply {
    kNone,       // the action or a callback answers, or nothing does
    kEachPass,   // `reply` on every pass while pending
    kWindowEnd,  // `reply` once the window ended
  };
  struct Case {
    uint8_t id;
    const char* name;
    int windowSeconds;
    void (Manufacture::*onAccept)();
    void (Manufacture::*action)();
    Reply reply;
    uint8_t replyBytes[4];
    uint8_t replyLength;
    void (Manufacture::*onLeave)();
  };
  static const Case kCases[];
  static const Case* FindCase(unsigned id);
  static const char* CaseName(unsigned id);

  // Clears the pending case (and its data), running its leave step.
  void LeavePending();
  void SendResponse(uint8_t caseId, const uint8_t* data, size_t n);
  bool WriteAll(const uint8_t* data, size_t length);
  // Runs `command` through the command runner; its output lines, when
  // `lines` is given.
  void RunCommand(const std::string& command, std::vector<std::string>* lines = nullptr);
  void LogPacket(const Packet& packet);
  // Waits `duration` on the clock unless the thread is asked to stop.
  void Wait(std::chrono::milliseconds duration);

  // The cases' steps.
  void VibratorOn();
  void VibratorOff();
  void TestVersion();
  void TestBasic();
  void TestCan();
  void TestSpeaker();
  void TestLanguage();
  void TestSetSerial();
  void TestGetSerial();
  void TestFinish();
  void TestDipSwitch();
  void TestEthernet();
  // The Ethernet loop against host:port; 1 when a round passed.
  int EthernetRounds(const std::string& host, const std::string& port);

  const Clock& mClock;
  std::unique_ptr<DeviceButton> mButton;
  std::unique_ptr<DeviceGps> mGps;
  std::unique_ptr<DeviceGsensor> mGsensor;
  // The Wi-Fi dongle is made and kept by its neighbour entry
  // (DeviceWifiFactoryStart); this marks that it was started.
  bool mWifiStarted = false;
  pollfd mPoll = {-1, POLLIN | POLLERR, 0};
  FrameReceiver mReceiver;
  Packet mRequest{"Request"};
  int mPending = 0;
  Clock::SteadyTime mAcceptedAt{};
  C11Mutex<std::mutex> mMutex;
  int mLastX = 0;
  int mLastY = 0;
  int mLastZ = 0;

  // The accepted request's data, copied when it was accepted.
  uint8_t mPendingData[FactoryFrame::kMaxData] = {};
  size_t mPendingLength = 0;
  uint8_t mFrame[FactoryFrame::kMaxFrame] = {};
  Packet mResponse{"Response"};
  uint8_t mResponseFrame[FactoryFrame::kMaxFrame] = {};
  bool mWifiUp = false;
  bool mModuleOpen = false;
  bool mPollErrorLogged = false;
  NotifyVibrator mVibrator;
};

#endif  // MAIN_KORA_FACTORY_MANUFACTURE_H_
