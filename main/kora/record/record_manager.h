// RecordManager: the recorder, the thread "RecordMnangerTh". It owns the MP4
// writers of the normal (continuous), event and driver-monitoring files,
// opens, closes and reopens their files in the card's slots (RecordStorage
// names and places them) and drains the encode stage's packet queues
// (CodecManager) into them. Everything else steers recording only by small
// messages (Send): the thread takes one message a turn, then moves at most
// one video and one audio packet per channel of each open writer.
//
// - Normal files roll over at key frames once they reach their length;
//   both packets that belong to the next file stay queued and begin it.
// - An event clip (message 5) and a driver-monitoring clip (message 6, the
//   event code becomes the file's tag) begin with the pre-event queues,
//   which the encode stage keeps RecordPreTime long, and end after
//   pre + post seconds. One clip of each kind at a time.
// - A sync thread flushes the card's file system after a key frame of the
//   main camera was written, so every whole second written is on the card
//   with the directory entries of its files (only the card: the other file
//   systems are not held up).
//
// Shut-down (ThreadStop) closes the message queue, joins both threads and
// closes every open file before it returns: the card may be unmounted then.
// Waits of the senders (CheckRecTime, ResetNotify) use the clock given.
#ifndef MAIN_KORA_RECORD_RECORD_MANAGER_H_
#define MAIN_KORA_RECORD_RECORD_MANAGER_H_

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/avutil.h>
}

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/record/qpacket.h"
#include "main/kora/record/record_encoder.h"
#include "main/kora/record/record_message.h"
#include "main/kora/record/record_message_queue.h"
#include "main/kora/record/record_timings.h"
#include "main/kora/record/record_types.h"

class RecordStorage;

class RecordManager : public DeviceThread, public Singleton<RecordManager> {
 public:
  static constexpr size_t kQueueCapacity = 10;
  // Consecutive write failures that pass silently; each further one is
  // reported.
  static constexpr int kSilentWriteFailures = 60;
  // Opens of a file after its first failed one.
  static constexpr int kOpenRetries = 3;
  // Pre- and post-event seconds are held to 1..kMaxEventSeconds.
  static constexpr uint8_t kMaxEventSeconds = 15;
  // Without an audio packet queued, video this far past the last one seen
  // means the sound has stopped (no microphone): the file may close.
  static constexpr long kAudioGoneMs = 2000;
  static constexpr std::chrono::milliseconds kTurnWait{5};
  static constexpr std::chrono::milliseconds kRecordPollInterval{10};
  static constexpr int kRecordPolls = 101;
  static constexpr std::chrono::milliseconds kRestartPause{100};
  static constexpr std::chrono::milliseconds kSamplerStopWait{50};
  // How long the second camera's normal file waits for the main camera's
  // first key frame before it begins on its own.
  static constexpr std::chrono::seconds kFrontKeyWait{10};

  // The device's: the system clock, the device manager's camera flags, the
  // encode stage's streams.
  RecordManager();
  // `streams` null: the encode stage's (CodecManager's encoders).
  RecordManager(const Clock& clock, uint32_t cameraFlags, RecordEncoder::StreamSource* streams = nullptr);
  // Stops as ThreadStop does.
  ~RecordManager() override;

  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  // Queues a message (any thread). 1 when queued, and in the replay mode
  // (service mode 8), where nothing is queued; 0 when the queue is full or
  // closed (shut-down).
  uint32_t Send(__record_msgid_type id, void* p1 = nullptr, void* p2 = nullptr, void* p3 = nullptr,
                void* p4 = nullptr);
  // 1 once message 255 (the card's start-up check) has run.
  uint8_t GetCheckStorage() const { return mStorageChecked.load() ? 1 : 0; }
  // Makes sure the span from `time` (seconds since the epoch) lasting
  // `duration` seconds lies in a closed file: unless it ends before the
  // current normal file began, recording is stopped and started again. 0.
  long CheckRecTime(long time, int duration);
  // The encode stage queued a packet: the thread's wait ends.
  void NorNotify();
  // Reports the card as failing, once a run. 1 when this call reported.
  int ErrorNotify();
  // The encode stage flushed its queues. kind 1 (three within a minute):
  // the card is marked faulty in the settings (1 when newly marked: the
  // caller then reports it). Other kinds restart the normal file (0).
  int ResetNotify(int kind);
  // Sets the stop flag, wakes the thread and joins it. 1.
  virtual int Stop();
  // The shut-down: recording off in the encode stage, the queue closed
  // (pending messages dropped), both threads joined, the driving-data
  // recorder and companion recording stopped and every file closed.
  void ThreadStop() override;

  int OnCreate() override;
  void Run() override;

  // The three profiles as InitRecordSpec made them (tests).
  const RecordSpecSet& Specs() const { return mSpecs; }

 private:
  // One writer and what the recorder knows of its files.
  struct Recording {
    std::unique_ptr<RecordEncoder> writer;
    std::string path[RecordEncoder::kChannels];      // device path of each open file
    time_t startSecond[RecordEncoder::kChannels] = {};  // capture second each open file began in
    bool synced = false;                             // prebufSync ran for this writer
    bool audioSeen = false;                          // an audio packet was peeked
    timeval lastAudio{};                             // capture time of the last one peeked
    Clock::SteadyTime rearWaitSince{};               // the rear file waits for the front one since

    bool Exists() const { return writer != nullptr; }
    bool Open(int channel) const { return !path[channel].empty(); }
  };
  // What one channel's drain did.
  enum class DrainStep { kIdle, kMoved, kBoundary };
  // What an attempt to open a normal file of one channel came to.
  enum class OpenStep { kOpened, kWaiting, kFailed };

  void OnMessage();
  void RecStart();
  void RecStop();
  void RecInit();
  void InitRecordSpec();
  int prebufSync(int kind);
  int FileOpen(Recording& recording, const char* tag, int channel);
  int FileWrite(Recording& recording, QPacket* video, QPacket* audio);
  void FileClose(Recording& recording, int channel);
  void ZUNARecStop();
  void SyncThr();
  // Flushes the card's file system (the sync thread's one job), timed.
  void FlushCard();
  // The normal file's packets written: their time in the queues counted.
  void CountWritten(const Recording& recording, const QPacket* packet);

  void NewNormalFile();
  void EventClip();
  void DsmClip(const char* code);
  // A writer on the kind's profile; "encoder new" said.
  Recording NewRecording(int kind);
  // Closes every open file of `recording` and drops its writer.
  void CloseAll(Recording& recording);
  // The tag of channel `channel`'s file: `base`, or "<base>_CH<n>" with
  // two channels.
  std::string ChannelTag(const char* base, int kind, int channel) const;
  bool SecondChannel() const;

  // One turn's drains; true when a packet moved.
  bool DrainNormal();
  bool DrainDsm();
  bool DrainEvent();
  DrainStep DrainChannel(Recording& recording, int kind, int channel);
  // Peeks the head packet of `kind`'s queue (0 normal, 1 event, 2 driver
  // monitoring) and pops it.
  bool PeekPacket(int kind, AVMediaType type, int channel, QPacketPtr& packet);
  void PopPacket(int kind, AVMediaType type, int channel, const QPacketPtr& packet);
  // Opens the normal file of `channel` once a key frame heads its queue.
  // With the main camera recorded, the second camera's file waits for the
  // main camera's file (at most kFrontKeyWait) and begins in its second.
  OpenStep OpenNormalChannel(int channel);
  // Drops the video packets ahead of the first key frame of capture second
  // `notBefore` or later in `kind`'s queue of `channel`: true when such a
  // key frame heads it (a file may begin there, named after its capture
  // time), given in `head`.
  bool KeyFrameHeads(int kind, int channel, time_t notBefore = 0, QPacketPtr* head = nullptr);
  // Whether the missing audio of a channel-0 drain lets the file close.
  bool AudioAbsentCloses(const Recording& recording, const QPacket* video) const;
  // Restarts recording: stop, then start again (1 when it ran, else 4).
  void Restart(bool waitForStop);
  // Seals the newest recording of each channel in NOR, EVT and DSM, cut by
  // a crash or a power loss.
  void SealCutRecordings();
  Recording& RecordingOf(int kind);

  const Clock& mClock;
  RecordEncoder::StreamSource* mStreams;

  RecordStorage* mStorage = nullptr;  // set by message 255, dropped at shut-down
  RecordMessageQueue mQueue{kQueueCapacity};
  Recording mNormal;
  Recording mEvent;
  Recording mDsm;
  Recording mCompanion;  // no message creates one; message 10 ends it
  bool mHold = false;
  RecordSpecSet mSpecs{};
  bool mNormalEnabled = true;
  bool mEventEnabled = true;
  bool mDsmEnabled = true;
  bool mVoice = false;
  bool mDrivingLog = false;
  std::atomic<bool> mStorageChecked{false};
  uint32_t mCameraFlags = 0;

  C11Mutex<std::mutex> mRecordLock;
  C11Mutex<std::mutex> mNotifyLock;
  C11Mutex<std::mutex> mSyncLock;
  std::condition_variable_any mWake;      // messages, packets, stop
  std::condition_variable_any mSyncWake;  // a key frame was written
  std::atomic<bool> mPacketQueued{false};
  bool mSyncWanted = false;               // mSyncLock: a file gained a whole second
  bool mSyncStop = false;                 // mSyncLock
  std::thread mSyncThread;

  RecordTimings mNormalTimings;  // of the normal file being written

  int mWriteFailures = 0;      // consecutive, the recorder thread's
  bool mErrorReported = false;  // mNotifyLock
  bool mStopped = false;        // ThreadStop ran (its caller's)
  std::mutex mStopMutex;
};

#endif  // MAIN_KORA_RECORD_RECORD_MANAGER_H_
