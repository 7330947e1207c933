// RecordDecoder: plays a recorded MP4 file back as a camera. It demuxes and
// decodes the file's video with FFmpeg and puts every decoded picture, as a
// 1280x720 NV12 image (scaled and converted by libswscale whatever the
// recording's size and format), into a frame ring whose entries carry the
// picture's time in milliseconds from the file's first picture in the
// microseconds field of their capture time (seconds 0). It has no thread:
// the replay camera calls Read while its ring has room.
#ifndef MAIN_KORA_RECORD_DECODER_H_
#define MAIN_KORA_RECORD_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "main/kora/base/device_object.h"

class RecordRBuffer;

class RecordDecoder : public DeviceObject {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  static constexpr size_t kPictureSize = kWidth * kHeight * 3 / 2;

  RecordDecoder();
  ~RecordDecoder() override;

  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  int OnCreate() override;
  void OnDestroy() override;

  // Opens the file and its video decoder (an audio stream is opened too
  // when there is one); false, with everything released, when the file has
  // no decodable video.
  bool Open(const char* path);
  // Reads the next packet: 1 after a packet of another stream, a packet
  // without a finished picture, or a picture stored in `ring`; 0 after a
  // decoding error (the packet is skipped); a negative FFmpeg code once the
  // file has ended (or cannot be read further) and every picture the
  // decoder still held has been stored.
  int Read(RecordRBuffer* ring);
  // Closes the decoders and the file.
  void Close();

  bool opened() const;

 private:
  struct Record;
  enum class Take { kStored, kNone, kDrained, kError };

  int OpenCodec(int& index, int type);
  // One decoded picture, if the decoder has one, into the ring.
  Take TakePicture(RecordRBuffer* ring);

  std::unique_ptr<Record> mRecord;
  std::unique_ptr<uint8_t[]> mPicture;  // kPictureSize bytes, NV12
};

#endif  // MAIN_KORA_RECORD_DECODER_H_
