// The persistent log ring: every line the program logs is appended as one
// frame to NAND partition 3 ("/dev/nandg3", else "/dev/nandf3"), so the
// last megabytes of log survive a restart and can be extracted as text
// (layout in log_ring_layout.h). The index (oldest frame, next position,
// last number) lives in memory between Init and Close; it is written back
// only by Close and when a damaged index is reset, so normal logging
// rewrites no fixed place of the flash. A run that ended without saving it
// (power loss, a killed process) is not lost: Init adopts the frames that
// follow the saved end in sequence with good CRCs.
//
// Init attaches the ring to the log call as a sink, which hands it every
// message verbatim. Appends and extraction are serialised by the recursive
// timed mutex "LogSaveManager" (300 ms for an append, after which the line
// is dropped with "lock fail:LogSaveManager" on the console only; 2 s for an
// extract). The same thread may re-enter: the lines an extract logs are
// appended too.
//
// Shut-down calls Close, which stops all appends, saves the index under the
// lock, and leaves the object allocated (threads told to stop may still
// log); the destructor (tests) also closes.
#ifndef MAIN_KORA_LOG_SAVE_MANAGER_H_
#define MAIN_KORA_LOG_SAVE_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/system/log_ring_layout.h"
#include "main/kora/base/log_sink.h"
#include "main/kora/base/singleton.h"

class LogSaveManager : public Singleton<LogSaveManager> {
 public:
  static constexpr char kMutexName[] = "LogSaveManager";
  static constexpr char kDevice[] = "/dev/nandg3";
  static constexpr char kFallbackDevice[] = "/dev/nandf3";
  static constexpr std::chrono::milliseconds kAppendLockWait{300};
  static constexpr std::chrono::milliseconds kExtractLockWait{2000};
  // A formatted message: at most 254 characters and its terminator.
  static constexpr size_t kMessageSize = LogRingLayout::kMaxLine + 1;

  // Once set, no frame is written any more (Close sets it; Init clears it).
  static std::atomic<bool> WriteLogStop_;

  LogSaveManager();
  virtual ~LogSaveManager();

  LogSaveManager(const LogSaveManager&) = delete;
  LogSaveManager& operator=(const LogSaveManager&) = delete;

  // Chooses the device (neither present: the ring stays off), loads the
  // index (a damaged one is reset and logged) and attaches the ring to the
  // log call.
  void Init();
  // Formats a message (at most 254 characters) and appends it.
  bool WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends `message` as it stands (a '%' stays a '%'): the log call's entry.
  bool WriteMessage(const char* message);
  // Writes the ring, oldest frame first, as text lines to `path` (a device
  // path, e.g. under /tmp). True also with the ring off (nothing created).
  bool ExtractFile(const char* path);
  // Loads and checks the index. False when the ring is off, the index
  // cannot be read, or it was damaged (then it is reset to empty, written
  // back and logged).
  bool GetIdxInfo();
  // Writes the in-memory index back. False when the ring is off or the
  // device cannot be opened or written.
  bool SetIdxInfo();
  // Stops all appends, detaches from the log call, takes the lock (2 s) and
  // saves the index. Once per Init; the result of the save.
  bool Close();

  // The in-memory index (a copy taken under the lock).
  LogIndex GetIndex();
  // The resolved device path; empty when the ring is off.
  std::string GetDevice();
  // The clock that stamps the lines.
  void SetClock(const Clock& clock) { mClock = &clock; }

  using Mutex = C11Mutex<std::recursive_timed_mutex>;
  // The ring's lock, for a caller that must hold the ring still.
  Mutex& GetMutex() { return mMutex; }

 private:

  class Sink : public LogSink {
   public:
    explicit Sink(LogSaveManager& owner) : mOwner(owner) {}
    void WriteLog(const char* message) override { mOwner.WriteMessage(message); }

   private:
    LogSaveManager& mOwner;
  };

  // Builds the line and writes its frame; the caller holds the lock.
  bool Append(const char* message);
  // Writes the index and logs it; the caller holds the lock (or gave up
  // waiting for it at shut-down).
  bool SaveIndex();
  // Moves the loaded index over the frames that follow its end in
  // sequence (written by a run that could not save the index); returns
  // their number.
  uint32_t AdoptUnsavedFrames(int fd);
  // Resets the index to empty and writes it at once (fd open read-write).
  void ResetIndex(int fd);
  bool WriteIndex(int fd);
  // Writes one frame of the ring as a line of the extract.
  void WriteExtractLine(std::FILE* out, const uint8_t (&bytes)[LogRingLayout::kFrameSize]);

  Mutex mMutex;
  LogIndex logidx_;
  std::string mDevice;  // resolved; empty: ring off
  std::atomic<bool> mOn{false};
  bool mClosed = false;
  const Clock* mClock;
  Sink mSink;
};

#endif  // MAIN_KORA_LOG_SAVE_MANAGER_H_
