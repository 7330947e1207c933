// TFMSTransfers: the Teltonika back-end's file transfers, under one lock.
//
// Uploads (a picture or a video cut from the recordings, or a live
// picture): the information message (0x02/0x04), then 2048-byte blocks
// (0x03/0x05, counted from 1), each sent on the unit's ACK of the one
// before; a NACK of a block resends it (the tenth in a row ends the
// upload). Done when the last block is acknowledged (the file removed);
// a failed upload keeps its file as "/tmp/saved_backup" for a resume.
//
// Downloads (firmware 0x80/0x81 into "/tmp/update.zip", a vehicle profile
// 0x8E/0x8F into "/tmp/vehicleprofile.dat"): blocks counted from 0 at
// index × block size, each checked (CRC, data length, index) and answered;
// more than 10 errors end it. A whole download of the announced size is
// handed to the file manager's install job.
//
// Every step is answered to the request's id; a transfer without progress
// for 5 s gets NACK 2 (CheckTimeout). Picture and video requests are
// refused (NACK 5) while an upload runs or one is queued.
#ifndef MAIN_KORA_FLEET_TFMS_TRANSFERS_H_
#define MAIN_KORA_FLEET_TFMS_TRANSFERS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "main/kora/base/clock.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/fleet/tpacket.h"

class TFMSTxManager;

class TFMSTransfers {
 public:
  enum Kind : int { kNone = 0, kPicture = 1, kVideo = 2, kFirmware = 3, kProfile = 4 };

  static constexpr size_t kBlock = 2048;
  static constexpr int kMaxResends = 9;
  static constexpr int kMaxErrors = 10;
  static constexpr size_t kMaxBlocks = 65535;
  static constexpr uint32_t kMaxDownload = 256u << 20;
  static constexpr std::chrono::milliseconds kIdle{5000};
  static constexpr const char* kImagePath = "/tmp/upload_image.jpg";
  static constexpr const char* kVideoPath = "/tmp/upload_video.mp4";
  static constexpr const char* kBackupPath = "/tmp/saved_backup";
  static constexpr const char* kFirmwarePath = "/tmp/update.zip";
  static constexpr const char* kProfilePath = "/tmp/vehicleprofile.dat";

  // NACK reasons.
  static constexpr uint8_t kNackCrc = 0;
  static constexpr uint8_t kNackTimeout = 2;
  static constexpr uint8_t kNackIndex = 4;
  static constexpr uint8_t kNackRefused = 5;

  // Runs a shell command awaited ("rm ...", "mv ..."): 0 on success.
  using CommandRunner = std::function<int(const std::string& command)>;
  // Queues the install job of a finished download (4 firmware, 5 profile)
  // with the request it answers.
  using InstallJob = std::function<void(int job, uint16_t id, uint8_t command)>;

  // Messages go out through TFMSTxManager::Instance().
  TFMSTransfers(const Clock& clock, CommandRunner runner, InstallJob install);
  ~TFMSTransfers();

  TFMSTransfers(const TFMSTransfers&) = delete;
  TFMSTransfers& operator=(const TFMSTransfers&) = delete;

  // True while an upload runs or a picture/video job waits for its turn.
  bool UploadBusy();
  // A picture or video job was queued / has run (successful or not).
  void SetUploadQueued(bool queued);

  // The jobs' entries: announce the file (device path) and start sending.
  // False when it could not start (the request was NACKed 5).
  bool sendSnapInfo(const std::string& path, uint16_t id, uint8_t command, uint64_t timeMs, uint16_t width,
                    uint16_t height);
  bool sendVideoInfo(const std::string& path, uint16_t id, uint8_t command, uint64_t startMs, uint64_t endMs);
  // A job's refusal of its request.
  void sendFileNack(uint16_t id, uint8_t command);

  // The unit's acknowledgements of an upload step.
  void OnAck(const TPacket& packet);
  void OnNack(const TPacket& packet);
  // 0x80 / 0x8E, and their blocks 0x81 / 0x8F (CRC checked here: a bad one
  // counts as an error).
  void OnDownloadStart(const TPacket& packet);
  void OnDownloadBlock(const TPacket& packet);
  // 0x9F.
  void OnFileRetryReq(const TPacket& packet);
  // Every 100 ms.
  void CheckTimeout();

  // Test views.
  bool UploadActive();
  bool DownloadActive();
  uint32_t ExpectedBlock();
  Kind KeptKind();

 private:
  struct Upload {
    UniqueFd fd;
    Kind kind = kNone;
    uint32_t size = 0;
    uint16_t count = 0;
    uint16_t sent = 0;
    int retries = 0;
    uint16_t id = 0;
    uint8_t command = 0;
    uint64_t startMs = 0;
    uint64_t endMs = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    Clock::SteadyTime progress;
  };
  struct Download {
    UniqueFd fd;
    Kind kind = kNone;
    uint32_t total = 0;
    uint32_t count = 0;
    uint32_t blockSize = 0;
    uint32_t expected = 0;
    int errors = 0;
    uint16_t id = 0;
    uint8_t command = 0;
    Clock::SteadyTime progress;
  };
  // What a failed transfer leaves for a resume (its file stays on disk).
  struct Kept {
    Kind kind = kNone;
    Upload upload;      // fd closed
    Download download;  // fd closed
  };

  bool StartUploadLocked(Upload upload, const std::string& path);
  void SendInfoLocked();
  void SendUploadDataLocked();
  void SendBlockLocked(uint16_t number);
  void CloseUploadLocked(bool failed);
  void EndDownloadLocked(bool keep);
  void FinishDownloadLocked();
  void DownloadErrorLocked(const TPacket& packet, uint8_t reason);
  void Nack(uint16_t id, uint8_t command, uint8_t reason);
  void Ack(uint16_t id, uint8_t command);
  int RunQuoted(const char* logFormat, const char* verb, const std::string& from, const std::string& to = "");
  static const char* DownloadPath(Kind kind);
  static const char* UploadPath(Kind kind);

  const Clock& mClock;
  CommandRunner mRunner;
  InstallJob mInstall;
  std::mutex mLock;
  Upload mUpload;
  Download mDownload;
  Kept mKept;
  bool mUploadQueued = false;
};

#endif  // MAIN_KORA_FLEET_TFMS_TRANSFERS_H_
