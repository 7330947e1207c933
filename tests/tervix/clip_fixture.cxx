/*
 * Test material for the clip muxer: the program's mux configuration with another folder, a grey
 * NV12 picture encoding a number in 16 luma blocks, and raw AAC frames cut from an ADTS stream
 * that ffmpeg writes to a temporary file.
 */
#include "tests/tervix/clip_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "main/kora/record/trevo.h"
#include "tervix/zk_buf.h"
#include "tests/support/media_probe.h"

__ZkMuxConfig ClipMuxConfig(const std::string& dir) {
  __ZkMuxConfig config = TrevoMuxConfig();
  config.dir = dir;
  return config;
}

std::vector<uint8_t> NumberedPicture(unsigned number) {
  // 128 fills luma and chroma alike, giving mid grey.
  std::vector<uint8_t> picture(tervix::kRawFrameBytes, 128);
  for (unsigned bit = 0; bit < 16; ++bit) {
    const uint8_t luma = (number >> bit) & 1 ? 235 : 16;
    for (int y = 40; y < 80; ++y) {
      // Bit b brightens a 40x40 block at columns 40+40b to 79+40b, rows 40 to 79; number 5
      // brightens blocks 0 and 2.
      for (int x = 0; x < 40; ++x) picture[y * tervix::kRawWidth + 40 + bit * 40 + x] = luma;
    }
  }
  return picture;
}

std::vector<std::vector<uint8_t>> AacFrames(int count) {
  const char* tmp = getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/clip-fixture-" +
                           std::to_string(getpid()) + ".aac";
  // One second beyond count frames of 1024 samples; 400 frames ask for about 19.58 s.
  const double seconds = count * 1024.0 / 22050 + 1;
  std::string output;
  if (!RunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=" +
                   std::to_string(seconds) + " -ac 1 -c:a aac -b:a 64k -f adts " + ShellQuoted(path),
               &output, true)) {
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> adts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  // Stops at count frames or when fewer than 7 bytes remain; a bad sync word or length empties the
  // whole result.
  while (at + 7 <= adts.size() && static_cast<int>(frames.size()) < count) {
    if (adts[at] != 0xFF || (adts[at + 1] & 0xF0) != 0xF0) return {};
    const size_t header = (adts[at + 1] & 1) ? 7 : 9;  // no CRC: 7 bytes
    // The 13-bit frame length, header included, spans bytes 3 to 5: the low two bits of byte 3,
    // all of byte 4, the top three bits of byte 5.
    const size_t length = ((adts[at + 3] & 3u) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
    if (length <= header || at + length > adts.size()) return {};
    frames.emplace_back(adts.begin() + at + header, adts.begin() + at + length);
    at += length;
  }
  return frames;
}

bool MakeShortMp4(const std::string& path) {
  std::string output;
  return RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=15:duration=1 -c:v libx264 -pix_fmt yuv420p " +
                     ShellQuoted(path),
                 &output, true);
}
