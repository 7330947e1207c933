// The streams of this system's MP4 files, set up one way for every writer
// (the recorder's files and the media library's clips): H.264 with the
// encoder's own SPS/PPS as extradata, AAC with its AudioSpecificConfig,
// mov_text subtitles.
#ifndef MAIN_KORA_RECORD_MP4_STREAMS_H_
#define MAIN_KORA_RECORD_MP4_STREAMS_H_

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

class Mp4Streams {
 public:
  struct H264 {
    int width;
    int height;
    int64_t bitRate;
    int profile;
    int level;
    const uint8_t* header;  // SPS and PPS (Annex-B), as the encoder gave them
    size_t headerLength;
    AVRational timeBase;
    AVRational frameRate;
  };
  struct Aac {
    int sampleRate;
    int channels;
    int64_t bitRate;
    int frameSize;
    AVRational timeBase;
  };

  // Each adds its stream to `context`; null when it cannot.
  static AVStream* AddH264(AVFormatContext* context, const H264& video);
  // AAC-LC: the AudioSpecificConfig comes from the rate and the channels,
  // without which players cannot decode the stream; null for a rate AAC
  // has no index for.
  static AVStream* AddAac(AVFormatContext* context, const Aac& audio);
  static AVStream* AddMovText(AVFormatContext* context, const void* header, size_t headerLength,
                              AVRational timeBase);

  // A copy of `data` as the parameters' extradata (with FFmpeg's padding).
  static bool SetExtradata(AVCodecParameters* parameters, const void* data, size_t size);
};

#endif  // MAIN_KORA_RECORD_MP4_STREAMS_H_
