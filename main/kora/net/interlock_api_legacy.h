// kora7's interlock request handlers: the one object behind the legacy
// interlock server on TCP 38813. Each Res handler reads one whole request
// frame (checked by the frame assembler), answers on the client socket with
// a reply frame addressed back to the sender, and returns 0 once the reply
// went out (-1 when it could not be sent).
//
// Several client threads run handlers at once: the settings they write and
// the record-stopped flag share one mutex; the reboot request is atomic.
// Request bodies are read by their length: a body shorter than a handler
// needs reads as zeros (texts end at the body's end), so no request reads
// past what arrived.
#ifndef MAIN_KORA_NET_INTERLOCK_API_LEGACY_H_
#define MAIN_KORA_NET_INTERLOCK_API_LEGACY_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interlock/common/interlock_hal.h"
#include "main/kora/net/interlock_conf_record.h"
#include "main/kora/state/data_manager.h"

class InterlockAPILEGACY : public InterlockHal {
 public:
  // Reply statuses.
  static constexpr uint32_t kOk = 0;
  static constexpr uint32_t kConfigWriteFailed = 1001;
  static constexpr uint8_t kLoginRefused = 99;
  static constexpr uint32_t kStorageOrFileMissing = 1003;
  static constexpr uint32_t kVehicleFileFailed = 1004;
  static constexpr uint32_t kUpdateFailed = 1005;
  static constexpr uint32_t kRecordListFailed = 1008;
  static constexpr uint32_t kFaceCaptureFailed = 2003;
  static constexpr uint32_t kFaceCommandRefused = 2004;
  // The face captured for the app, sent once and removed.
  static constexpr char kCapturePath[] = "/tmp/capture_faceid.jpg";
  // An update request: a 32-byte file name, the u32 size, the file.
  static constexpr size_t kUpdateNameSize = 32;
  static constexpr size_t kUpdateHeaderSize = kUpdateNameSize + 4;
  // The path field of the file replies (types 23, 24, 27).
  static constexpr size_t kFilePathSize = 128;
  static constexpr char kCardRoot[] = "/mnt/sdcard";
  static constexpr char kRecordListPath[] = "/tmp/flist.json";
  static constexpr char kLogPath[] = "/tmp/kora_log.txt";
  // The recording folders listed, in this order.
  static constexpr const char* kRecordFolders[] = {"NOR", "EVT", "DSM", "ZUNA"};
  static constexpr int kSoundVolume = 128;

  // Writes the device log to a file (device path); the log ring by default.
  using LogExtractor = std::function<bool(const char* path)>;

  // The device's actions (sounds, reboot) are the web command server's;
  // tests hand in their own.
  InterlockAPILEGACY();
  explicit InterlockAPILEGACY(std::unique_ptr<DataManager::DeviceActions> actions);
  ~InterlockAPILEGACY() override;

  void SetLogExtractor(LogExtractor extractor) { mExtractLog = std::move(extractor); }

  int Interlock_Res_Login(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Logout(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Check_Calibration(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_VehicleSignal(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Write_VehicleFile(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_SpeedCorrection(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_DeviceVersion(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_SerialNumber(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_LivePlay(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_LiveDone(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_PlaySound(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Diagnosis(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_Conf(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Write_Conf(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_DoRecord(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_RecList(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Download_Video(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Restore(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Update(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Log(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_CMD_FaceID(const unsigned char* frame, int total, int sock) override;
  int DisplayConf(const void* record) override;

  // Starts (true) or stops recording for the app, the companion camera's
  // recording with it; the record-stopped flag and the board's
  // LegacyClientActive follow.
  void SetDoRecord(bool start);
  bool RecordStopped() const;
  bool RebootRequested() const { return mRebootRequest.load(); }
  // Restarts the device (snapshot saving off, file systems synced).
  void LegacyReboot();
  // Speed correction of the CAN speed signal at the current speed.
  void factor_correction();
  // Plays warning sound `n` of the app's table; false when n names none.
  bool InterlockPlaySound(int n);
  // Writes the recording list to `path` (device path); false on failure.
  bool MakeRespList(const char* path);

  // The device path of sound `n` (empty when n names none under `lang`).
  static std::string SoundPathFor(int n, const std::string& lang);
  // Whether `name` names a file in a folder (no path, not "." or "..").
  static bool PlainFileName(const std::string& name);
  // Whether a recording's name is listed.
  static bool ListedRecording(const std::string& name);
  // The card path (device path) a download request names, or empty when it
  // is absolute, climbs with "..", leaves the card or is no regular file.
  static std::string CardFileFor(const std::string& relative);
  // The JSON text of the recording list of the card's root (device path).
  static std::string RecordListJson(const std::string& cardRoot);

 private:
  // The request's body without its end mark, as far as it arrived.
  static std::vector<uint8_t> BodyOf(const unsigned char* frame, int total);
  // Sends the reply of `body` (end mark added) to the request; 0 or -1.
  int Reply(const unsigned char* frame, int total, int sock, const std::vector<uint8_t>& body) const;
  int ReplyStatus(const unsigned char* frame, int total, int sock, uint32_t status) const;
  // The file reply: status and a 128-byte path.
  int ReplyFile(const unsigned char* frame, int total, int sock, uint32_t status, const std::string& path) const;
  // The 12-byte signal reply body under `unit`.
  static std::vector<uint8_t> VehicleSignalBody(uint8_t unit);
  // Applies a Read_VehicleSignal request body (source and unit).
  void TakeSignalChoice(uint8_t signal, uint8_t unit);
  void SetRecordStopped(bool stopped);
  // The configuration record from the settings (mRecord; under mLock).
  void ReadConfig();
  // Takes a record the app wrote into mRecord: false (nothing taken) when it
  // is not 796 bytes or a field is out of range. Under mLock.
  bool WriteConfig(const std::vector<uint8_t>& record);
  // Stores mRecord's fields in the settings and on flash, and a new time
  // zone; false, the settings as they were, when the flash write failed.
  // Under mLock.
  bool ConfDone();
  // The face list as a download carries it: the count, then full (4138
  // bytes) or short (36 bytes) entries.
  static std::vector<uint8_t> FaceList(bool full);
  // Replaces the stored faces by the entries of an upload request; 2004,
  // nothing deleted, when the count is above 200 or beyond the body.
  static uint32_t UploadFaces(const std::vector<uint8_t>& body);
  // Captures the driver's face as `name` through the service thread; the
  // picture as a JPEG file's bytes. False when no face was captured.
  static bool CaptureFace(const char* name, std::vector<uint8_t>* jpeg);
  // Sets the clock to a valid manual time of a written record.
  static void SetManualTime(const InterlockConfRecord::ManualTime& time);

  mutable std::mutex mLock;
  bool mRecordStopped = false;
  // The last record read or written: the bytes it does not name keep what
  // the app wrote.
  InterlockConfRecord::Bytes mRecord{};
  std::atomic<bool> mRebootRequest{false};
  std::unique_ptr<DataManager::DeviceActions> mActions;
  LogExtractor mExtractLog;
};

#endif  // MAIN_KORA_NET_INTERLOCK_API_LEGACY_H_
