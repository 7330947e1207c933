// DataManager: the web command server. The technician's web front end (a
// separate program on the box) configures and calibrates the device through
// the local stream socket "/tmp/server.sock": one request record
// (WebPacket) per connection, answered in place with the length received.
//
// Thread "DataManager" (Start(0, 0) by the start-up, after the service
// thread): waits for a connection or a wake-up, checks the peer
// (WebPeerPolicy), reads the whole record (WebRecordReader), serves it
// under the server lock and answers; a request that asked for a reboot or a
// power-off ends the loop after its answer. The shut-down calls Close().
//
// Settings groups 2-5 and the CAN block are staged in a copy of calib_conf
// and reach the live record only with the commit (sub-command 6); groups
// 6, 7 and 9 write the live record at once.
//
// Other threads call: ElapsedTimeFromLastReq (the service thread's login
// watchdog, once a second), SetCaptureResultOn (the face-capture side),
// WaitCaptureResult (any thread), OuterBoxType. These never wait for a
// request being served: the login state and timers are atomics, the capture
// result has a lock of its own.
//
// Handlers live in three files: data_manager.cxx (the server, the groups),
// web_common_commands.cxx (settings, login and device sub-commands) and
// web_calib_commands.cxx (calibration, face-ID and sound sub-commands).
#ifndef MAIN_KORA_DATA_MANAGER_H_
#define MAIN_KORA_DATA_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/state/web_packet.h"

// The camera box height the technician chose; the monitoring reads it.
enum OUTER_BOX_TYPE : int {
  OUTER_BOX_TALL = 0,
  OUTER_BOX_AVERAGE = 1,
  OUTER_BOX_SHORT = 2,
};

class DataManager : public DeviceThread, public Singleton<DataManager> {
 public:
  static constexpr char kSocketPath[] = "/tmp/server.sock";
  static constexpr int kBacklog = 20;
  static constexpr char kVersion[] = "2.8.3";
  // An IP login ends after this long without a request; its pings must be
  // at most kPingTimeout apart.
  static constexpr std::chrono::seconds kLoginIdle{300};
  static constexpr std::chrono::seconds kPingTimeout{15};
  static constexpr std::chrono::seconds kCaptureWait{25};
  static constexpr std::chrono::seconds kShortCaptureWait{15};
  static constexpr std::chrono::seconds kSetupRetry{1};
  static constexpr std::chrono::milliseconds kAcceptRetry{100};
  static constexpr std::chrono::seconds kRebootPause{1};
  // Gaze-calibration bits of a finished installation.
  static constexpr uint32_t kInstalledGazeBits = 0xF0005;

  // What the server asks of the rest of the device; tests hand in their own.
  class DeviceActions {
   public:
    virtual ~DeviceActions() = default;
    // The service thread's reboot (RService::RequestReboot).
    virtual void RequestReboot();
    // Power-off after a serial reset.
    virtual void RequestSerialResetPowerOff();
    // RService::RequestDSMOperationMode.
    virtual void RequestOperationMode(int mode);
    // NotifySound::PlayOnce of a device path.
    virtual bool PlaySound(const std::string& path, int volume);
  };

  // Login types (GetLoginType).
  enum LoginType : uint8_t {
    kNoLogin = 0,
    kUsbLinkDown = 1,  // a USB-network address while usb0 is down
    kUsbLogin = 2,
    kIpLogin = 3,
  };

  // The forms of a warning sound's path (WarnSoundPath).
  enum class SoundForm { kPlain, kLanguage, kHindi };

  // The system clock and the device's actions; the staged blocks from the
  // live settings.
  DataManager();
  DataManager(const Clock& clock, std::unique_ptr<DeviceActions> actions);
  ~DataManager() override;

  DataManager(const DataManager&) = delete;
  DataManager& operator=(const DataManager&) = delete;

  int OnInit() override;
  void Run() override;
  // Closes and removes the socket (once; later calls do nothing).
  void OnDeInit() override;
  // Sets the stop flag and wakes the server and any capture wait.
  void ThreadStop() override;
  // Shut-down: "Web Calib Data manager Close", the thread stopped (a
  // thread parked in a power-off request is left), the socket gone.
  void Close();

  // Serves one received record in place (steps 3-4 of a connection);
  // `complete` false: the record was short, answered "Fail", nothing done.
  // True when an answer is to be sent.
  bool Serve(WebPacket& packet, bool complete = true);

  // --- Login watchdog -----------------------------------------------------
  int GetLoginType() const { return mLoginType.load(); }
  void SetConnectTimer();
  void SetPingTimer();
  // 0 no login, 1 active, 2 the login just ended for want of requests.
  uint32_t ElapsedTimeFromLastReq();
  // A ping from `ip`: refreshes the ping timer when ip is eth0's address,
  // or br0's while the login type is 1.
  void CheckChangeIP(const char* ip);

  // --- Face capture -------------------------------------------------------
  void SetCaptureResultOn(unsigned result);
  int GetCaptureResultOn() const;
  // Waits for a capture result posted after the call began, at most 25 s
  // (capture) or 15 s on the clock; true when one came. A capture that
  // times out asks for operation mode 2. Ends early when the thread stops.
  bool WaitCaptureResult(bool capture);

  int OuterBoxType() const { return mOuterBoxType.load(); }
  void SetOuterBoxType(OUTER_BOX_TYPE type) { mOuterBoxType.store(type); }

  // factor x value / divisor in 64 bits, limited to u32: the speed (40) and
  // engine-speed (1000) factor corrections.
  static uint32_t SpeedFactorCorrection(uint32_t factor, unsigned value, unsigned divisor);
  // "/kora7/res/sound/WARN/" + (the language folder | "en/hindi/") + number.wav.
  static std::string WarnSoundPath(int number, SoundForm form, const std::string& languageFolder);

  // The staged settings (tests and the profile export read them).
  const calib_conf& Staged() const { return mStaged; }

 private:
  using Handler = void (DataManager::*)(WebPacket&);
  struct Command {
    const char* name;
    Handler handler;
  };
  static const Command kCommands[11];
  static const Command kCommonCommands[33];
  static const Command kCommonCommands2[1];

  // Loads the staged blocks from the live record.
  void LoadStaged();
  // Binds and listens; false (one line per kind of failure) when it fails.
  bool BindListenSocket();
  void CloseSocket();
  // Waits for the socket or the wake-up; false on the wake-up.
  bool WaitForClient();
  void ServeConnection(int fd);
  // After an answer: the requested reboot or power-off; true when the loop
  // ends.
  bool AfterAnswer();
  void Wake();
  bool StopRequested() const { return mStop.load(); }
  void EndLogin();
  uint64_t CaptureSequence() const;
  bool WaitCaptureResultSince(uint64_t sequence, bool capture);
  void Fail(WebPacket& packet) { packet.PutResult(false); }

  // Groups (data_manager.cxx).
  void cmd_common(WebPacket& packet);
  void cmd_vehicle_signal(WebPacket& packet);
  void cmd_settings_block(WebPacket& packet);
  void cmd_common2(WebPacket& packet);
  void cmd_ping(WebPacket& packet);

  // Sub-commands (web_common_commands.cxx).
  void common_cmd_version(WebPacket& packet);
  void common_cmd_serial(WebPacket& packet);
  void common_cmd_gps_detected(WebPacket& packet);
  void common_cmd_can_data_decoding(WebPacket& packet);
  void common_cmd_speed_correction(WebPacket& packet);
  void common_cmd_export_kora_profile(WebPacket& packet);
  void common_cmd_done(WebPacket& packet);
  void common_cmd_fwupdate(WebPacket& packet);
  void common_cmd_setdefault(WebPacket& packet);
  void common_cmd_reset_serial(WebPacket& packet);
  void common_cmd_get_calib(WebPacket& packet);
  void common_cmd_alg_type(WebPacket& packet);
  void common_cmd_board_type(WebPacket& packet);
  void common_cmd_login_info(WebPacket& packet);
  void common_cmd_rpm_correction(WebPacket& packet);
  void common_cmd_get_can_tx(WebPacket& packet);
  void common_cmd_login(WebPacket& packet);
  void common_cmd_vss_check(WebPacket& packet);
  void common_cmd_fhd_check(WebPacket& packet);
  void common_cmd_init_can_data(WebPacket& packet);
  // The factor correction of one CAN value (speed or engine speed).
  void CorrectFactor(WebPacket& packet, bool rpm);
  // Commit step 4: the staged DVR clock setting, when it carries a year.
  void SetClockFromStaged();

  // Sub-commands (web_calib_commands.cxx).
  void common_cmd_box_coordinates(WebPacket& packet);
  void common_cmd_face_coordinates(WebPacket& packet);
  void common_cmd_opmode(WebPacket& packet);
  void common_cmd_faceid(WebPacket& packet);
  void common_cmd_faceid_recording_sd(WebPacket& packet);
  void common_cmd_faceid_loading_sd(WebPacket& packet);
  void common_cmd_faceid_save_flash(WebPacket& packet);
  void common_cmd_playsound(WebPacket& packet);
  void common_cmd_camera_reset(WebPacket& packet);
  void common_cmd_cam_box_type(WebPacket& packet);
  void common_cmd_faceid_up_from_pc(WebPacket& packet);
  void common_cmd_faceid_down_to_pc(WebPacket& packet);
  void common_cmd_faceid_del_all(WebPacket& packet);
  void common_cmd2_faceid(WebPacket& packet);
  void PutFaceList(WebPacket& packet);
  // The face-ID operation of sub-command 12's set.
  void FaceOperation(WebPacket& packet);

  const Clock& mClock;
  std::unique_ptr<DeviceActions> mActions;

  // The server's own (its thread only).
  UniqueFd mServer;
  UniqueFd mWake;
  std::mutex mSocketMutex;  // mServer between the thread and Close
  bool mSocketOpen = false;
  std::string mSocketPath;
  bool mReboot = false;
  bool mPowerOff = false;
  calib_conf mStaged;
  bool mSetupFailureLogged = false;
  bool mAcceptFailureLogged = false;
  // Serves one connection at a time.
  C11Mutex<std::mutex> mServeMutex{"DataManager"};

  // Read by other threads.
  std::atomic<uint8_t> mLoginType{kNoLogin};
  std::atomic<int64_t> mConnectTime;  // steady ns
  std::atomic<int64_t> mPingTime;     // steady ns
  std::atomic<int> mPingTimeout{static_cast<int>(kPingTimeout.count())};
  std::atomic<int> mOuterBoxType{OUTER_BOX_AVERAGE};

  mutable C11Mutex<std::mutex> mCaptureMutex{"DataManagerCapture"};
  std::condition_variable mCaptureCondition;
  int mCaptureResult = 0;
  uint64_t mCaptureSequence = 0;
};

#endif  // MAIN_KORA_DATA_MANAGER_H_
