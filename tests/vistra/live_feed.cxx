/*
 * Makes and replays the test's live stream. MakeMedia has ffmpeg encode test video and audio into
 * TMPDIR and cuts them into access units and ADTS payloads, and LiveTestMedia keeps the result for
 * the process. LiveFeed's thread loops over them onto the SysV queues through SendQueueMessage,
 * each track on its own schedule. It rereads the streaming callback and the silent and size
 * settings on every pass.
 */
#include "tests/vistra/live_feed.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <stdexcept>

#include "main/kora/record/substream_queue.h"
#include "tests/support/media_probe.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Offsets of the NAL units' first bytes after their start codes.
std::vector<size_t> NalStarts(const std::string& stream) {
  std::vector<size_t> starts;
  // The bound keeps all three compared bytes inside the stream; a 4-byte start code is matched at
  // its last three bytes.
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      // With the loop's own ++i this moves past the start code, so its bytes are not scanned
      // again.
      i += 2;
    }
  }
  return starts;
}

TestMedia MakeMedia() {
  const std::string video = TempDir() + "/vistra-test.h264";
  const std::string audio = TempDir() + "/vistra-test.aac";
  std::string output;
  const std::string makeVideo =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=15 -t 4 -c:v libx264 -profile:v main "
      "-g 15 -bf 0 -pix_fmt yuv420p -f h264 " + ShellQuoted(video);
  const std::string makeAudio =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050 -t 4 -ac 1 -c:a aac -b:a 48k "
      "-f adts " + ShellQuoted(audio);
  if (!RunTool(makeVideo, &output, true) || !RunTool(makeAudio, &output, true)) {
    throw std::runtime_error("ffmpeg could not make the test media: " + output);
  }
  TestMedia media;
  media.units = SplitAccessUnits(ReadAll(video));
  media.audio = SplitAdtsFrames(ReadAll(audio));
  return media;
}

}  // namespace

std::vector<std::string> SplitAccessUnits(const std::string& stream) {
  std::vector<std::string> units;
  const std::vector<size_t> starts = NalStarts(stream);
  size_t unitBegin = 0;
  bool unitHasPicture = false;
  for (size_t n = 0; n < starts.size(); ++n) {
    // The low five bits of the NAL header byte are its type, e.g. 0x65 gives 5.
    const int type = static_cast<uint8_t>(stream[starts[n]]) & 0x1F;
    // The start code's own first byte: a 4-byte start code's leading zero
    // belongs to this unit.
    size_t begin = starts[n] - 3;
    if (begin > 0 && stream[begin - 1] == 0) --begin;
    const bool picture = type == 1 || type == 5;
    // A new unit starts with what precedes a picture (delimiter, SPS, PPS,
    // SEI) or with a picture, once the current unit has one.
    if (unitHasPicture && (picture || type == 6 || type == 7 || type == 8 || type == 9)) {
      // The unit ends where this NAL's start code begins. Example: SPS, PPS, IDR, then a type-1
      // slice: the first three form one unit, and the slice opens the next.
      units.push_back(stream.substr(unitBegin, begin - unitBegin));
      unitBegin = begin;
      unitHasPicture = false;
    }
    unitHasPicture = unitHasPicture || picture;
  }
  if (unitBegin < stream.size()) units.push_back(stream.substr(unitBegin));
  return units;
}

std::vector<std::string> SplitAdtsFrames(const std::string& stream) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (at + 7 <= stream.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + at);
    if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) break;
    // Per ADTS, a set protection-absent bit means a 7-byte header; otherwise a 2-byte CRC follows,
    // making it 9.
    const size_t header = (p[1] & 0x01) != 0 ? 7 : 9;
    const size_t length = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    // A length shorter than the header or running past the stream ends the split, as a bad sync
    // word does; the frames before it are kept.
    if (length < header || at + length > stream.size()) break;
    frames.push_back(stream.substr(at + header, length - header));
    at += length;
  }
  return frames;
}

const TestMedia& LiveTestMedia() {
  static const TestMedia media = MakeMedia();
  return media;
}

bool SendQueueMessage(int key, long type, const void* body, size_t size) {
  const int id = msgget(key, IPC_CREAT | substream::kQueueMode);
  if (id < 0) return false;
  std::vector<uint8_t> message(sizeof(long) + size);
  std::memcpy(message.data(), &type, sizeof(long));
  if (size > 0) std::memcpy(message.data() + sizeof(long), body, size);
  // The buffer holds the type, then the body; msgsnd's size counts the body only. IPC_NOWAIT makes
  // a full queue a failure instead of a wait.
  return msgsnd(id, message.data(), size, IPC_NOWAIT) == 0;
}

LiveFeed::LiveFeed(std::function<bool()> streaming, bool audio, int videoFps)
    : mStreaming(std::move(streaming)), mAudio(audio), mFps(videoFps) {
  // Makes the media here, so an ffmpeg failure throws from the constructor rather than from the
  // thread, where an uncaught exception would end the process.
  LiveTestMedia();
  mThread = std::thread(&LiveFeed::Run, this);
}

LiveFeed::~LiveFeed() {
  mStop = true;
  mThread.join();
}

void LiveFeed::Run() {
  using Clock = std::chrono::steady_clock;
  const TestMedia& media = LiveTestMedia();
  const auto videoPeriod = std::chrono::microseconds(1000000 / mFps);
  const auto audioPeriod = std::chrono::microseconds(46439);
  auto nextVideo = Clock::now();
  auto nextAudio = nextVideo;
  size_t unit = 0;
  size_t frame = 0;
  auto message = std::make_unique<substream::Message>();
  while (!mStop) {
    const auto now = Clock::now();
    if (!mStreaming()) {
      // When streaming goes on again, video restarts at the first unit, a key frame, and neither
      // schedule catches up on the time it was off.
      unit = 0;
      nextVideo = nextAudio = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (now >= nextVideo) {
      // The deadline moves by one period, not to now, so a late pass sends again at once and the
      // average rate holds; e.g. 15 fps gives 66666 µs.
      nextVideo += videoPeriod;
      if (!mSilent) {
        const std::string& data = media.units[unit];
        unit = (unit + 1) % media.units.size();
        const size_t size = substream::BuildVideoMessage(reinterpret_cast<const uint8_t*>(data.data()),
                                                         data.size(), *message);
        if (size > 0 && SendQueueMessage(substream::kVideoKey, message->type, message->body, size)) ++mVideoSent;
      }
    }
    if (mAudio && now >= nextAudio) {
      nextAudio += audioPeriod;
      if (!mSilent) {
        std::string data = media.audio[frame];
        frame = (frame + 1) % media.audio.size();
        // Cuts or zero-pads this copy; the stored frame is untouched.
        if (mAudioSize != 0) data.resize(mAudioSize, '\0');
        if (SendQueueMessage(substream::kAudioKey, substream::kAudioType, data.data(), data.size())) ++mAudioSent;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
