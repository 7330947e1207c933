// RecordEncoder: the MP4 writer of the recorder. It stores the packets the
// encode stage made (H.264 video, AAC sound, the driving-data subtitle
// text) in MP4 files without re-encoding them: one file per camera channel,
// the front file (channel 0) with a sound and a subtitle stream as the
// recording profile asks, the rear file (channel 1) video only. It
// also tells the recorder when a packet belongs to the next file: at a key
// frame once the file has its length, at a jump in capture time, or before
// the file outgrows its 40 MiB slot.
//
// Files are fragmented MP4 ("frag_keyframe+empty_moov+default_base_moof"):
// every video key frame (one a second) closes the previous second's
// fragment, which is then pushed to the file, so a recording cut by a crash
// or a power loss keeps every whole fragment; Seal makes such a file
// playable. Slots on the card are written in place: the file is not
// truncated (it keeps its pre-allocated length and its repair block), and a
// finished file that ends before the slot does gets a 'free' box over the
// rest, so readers skip the older bytes behind it.
//
// No thread: the recorder's thread calls it. FFmpeg's log level is set to
// errors only when one is created (a process-wide setting).
#ifndef MAIN_KORA_RECORD_RECORD_ENCODER_H_
#define MAIN_KORA_RECORD_RECORD_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "main/kora/base/device_object.h"
#include "main/kora/record/codec_info.h"
#include "main/kora/record/qpacket.h"
#include "main/kora/record/record_types.h"

struct AVPacket;
struct AVStream;

class RecordEncoder : public DeviceObject {
 public:
  static constexpr int kChannels = 2;
  static constexpr size_t kPathSize = 128;  // up to 127 characters and a NUL
  static constexpr size_t kSubtitleSize = 1028;
  // A packet that would take the file's media bytes past this belongs to
  // the next file (38.9375 MiB: the 40 MiB slot less room for the boxes).
  static constexpr int64_t kMaxMediaBytes = 40828928;
  // A capture-time jump of this much (video) or more than this (sound)
  // starts a new file.
  static constexpr int64_t kTimeGapMs = 2000;
  // The subtitle stream's header data: "kora7 subtitle" and its NUL.
  static constexpr char kSubtitleHeader[] = "kora7 subtitle";
  static constexpr int kSubtitleHeaderSize = sizeof(kSubtitleHeader);

  // Where Open finds the descriptions of its streams: the channel's H.264
  // stream header and the AAC encoder's context. The device's is the encode
  // stage (CodecManager); tests give their own.
  class StreamSource {
   public:
    virtual ~StreamSource() = default;
    // Null when the channel has no encoder.
    virtual const __video_codec_type* Video(int channel) = 0;
    // Null without a sound encoder.
    virtual const __audio_codec_type* Audio() = 0;
  };

  // Copies `spec`; `source` (kept, not owned) null means the encode stage's.
  explicit RecordEncoder(const __recorder_type* spec, StreamSource* source = nullptr);
  // Closes every file still open.
  ~RecordEncoder() override;

  RecordEncoder(const RecordEncoder&) = delete;
  RecordEncoder& operator=(const RecordEncoder&) = delete;

  int OnCreate() override;

  // The profile's record kind (__record_kind_type).
  uint32_t GetRecordType() const { return mSpec.kind; }

  // Starts a file at `path` (at most 127 characters) for `channel` (0 or
  // 1): streams, header. False, with nothing left open and nothing written,
  // when any step fails. A file still open on the channel is closed first.
  bool Open(const char* path, int channel);
  // Whether the packet belongs to the next file (the recorder then closes
  // this one and opens the next before writing it). Asking about a channel's
  // first key frame marks the channel started.
  bool VideoNeedClose(const QPacket* packet);
  bool AudioNeedClose(const QPacket* packet);
  // Writes one packet: 0 when written or left out on purpose (a video
  // packet before the channel's first key frame, a packet not later than
  // the stream's previous one, sound before the file's first second or
  // without a sound stream), else FFmpeg's negative error.
  int WriteVideoFrame(const QPacket* packet);
  int WriteAudioFrame(const QPacket* packet);
  // The packet's subtitle text (its extra buffer, when it has one) at `ms`
  // into the file; the video writer calls it before each video packet. A
  // text is held until the next one (or the file's end) and then written
  // lasting until that one: the result is the held text's. A text not later
  // than the one before is left out.
  int WriteSubtitleFrame(const QPacket* packet, int64_t ms);
  // Finishes the channel's file: trailer, close, and a slot's tail hidden
  // behind a 'free' box. 0 when every step succeeded (and when nothing was
  // open).
  int Close(int channel);
  // True when no channel has a file open.
  bool IsClose() const;

  // Makes a fragmented MP4 file that was cut (crash, power loss) playable:
  // walks its top-level boxes ('ftyp', 'moov', then 'moof'/'mdat' pairs
  // whose fragment numbers follow on, within the file or a slot's area
  // before its repair block) and ends the MP4 with an 8-byte 'free' header
  // spanning the rest of the file. Answers 1 when the file is whole and
  // nothing was written (it ends with its trailer 'mfra' or its last pair,
  // or a 'free' box from there covers the rest, as after an earlier Seal),
  // 0 when the header was written (after the trailer, or after the last
  // pair but one: the last may be partly written), -1 when no whole
  // fragment is left or the file cannot be read or written (the caller
  // deletes it). Writes at most that one header.
  static int Seal(const char* path);

 private:
  struct Output;

  // The file length in whole seconds for a length in milliseconds.
  static int FileSeconds(uint32_t durationMs);
  bool AddVideoStream(Output& output, int channel);
  bool AddAudioStream(Output& output);
  bool AddSubtitleStream(Output& output);
  // Before a key frame at capture time `ms`: ends the fragment before it
  // and pushes it into the file.
  int CutFragment(Output& output, int64_t ms);
  // Writes the held text, lasting until `untilMs`.
  int WriteHeldSubtitle(Output& output, int64_t untilMs);
  // Hands a reference to `packet` to the muxer on `stream` at `ms`, lasting
  // `duration` in the stream's time base.
  int Mux(Output& output, AVStream* stream, const AVPacket& packet, int64_t ms, int64_t durationMs);

  __recorder_type mSpec;
  std::unique_ptr<Output> mOutput[kChannels];
  uint8_t mStarted[kChannels] = {};  // the channel's first key frame was seen
  int mFileSeconds;
  int mFrames[kChannels] = {};          // video frames written to the file
  int64_t mStartSecond[kChannels] = {};  // capture second of the first key frame
  StreamSource* mSource;
  std::unique_ptr<StreamSource> mOwnSource;
};

#endif  // MAIN_KORA_RECORD_RECORD_ENCODER_H_
