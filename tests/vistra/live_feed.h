// The live stream queues' producer for vistra's tests: access units of an
// H.264 stream and raw AAC frames that ffmpeg made (libx264 640x480, 15
// fps, a key frame a second; the native aac encoder, 22050 Hz mono),
// written to queues 2019 and 2020 as kora7 writes them, at the stream's
// rate, from a thread of its own: while `streaming` says the stream is on,
// from a key frame each time it goes on.
#ifndef TESTS_VISTRA_LIVE_FEED_H_
#define TESTS_VISTRA_LIVE_FEED_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct TestMedia {
  std::vector<std::string> units;  // access units, the first a key frame
  std::vector<std::string> audio;  // raw AAC frames
};

// Made once per process (in TMPDIR).
const TestMedia& LiveTestMedia();
// An Annex B stream cut into access units (one picture each).
std::vector<std::string> SplitAccessUnits(const std::string& stream);
// An ADTS stream's frames without their headers.
std::vector<std::string> SplitAdtsFrames(const std::string& stream);

// Sends one message body of `type` to the queue of `key` (created when
// missing) without waiting; false when it was not sent.
bool SendQueueMessage(int key, long type, const void* body, size_t size);

class LiveFeed {
 public:
  explicit LiveFeed(std::function<bool()> streaming, bool audio = true, int videoFps = 15);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // A silent producer sends nothing until resumed.
  void SetSilent(bool silent) { mSilent = silent; }
  // Audio frames of this size (bytes of the real frame, cut or padded)
  // instead of the real ones; 0 for the real ones.
  void SetAudioSize(size_t size) { mAudioSize = size; }
  size_t videoSent() const { return mVideoSent; }
  size_t audioSent() const { return mAudioSent; }

 private:
  void Run();

  const std::function<bool()> mStreaming;
  const bool mAudio;
  const int mFps;
  std::atomic<bool> mStop{false};
  std::atomic<bool> mSilent{false};
  std::atomic<size_t> mAudioSize{0};
  std::atomic<size_t> mVideoSent{0};
  std::atomic<size_t> mAudioSent{0};
  std::thread mThread;
};

#endif  // TESTS_VISTRA_LIVE_FEED_H_
