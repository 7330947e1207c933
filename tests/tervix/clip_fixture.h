// Material for the media library's clip tests: the clip configuration the
// program gives the library, numbered raw pictures and real AAC frames.
#ifndef TESTS_TERVIX_CLIP_FIXTURE_H_
#define TESTS_TERVIX_CLIP_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tervix/zk_mux_config.h"

// The program's own configuration (TrevoMuxConfig) with `dir` as the folder.
__ZkMuxConfig ClipMuxConfig(const std::string& dir = "/tmp/vclip");

// A 720x480 NV12 picture carrying `number` as a row of 16 luma blocks
// (bright = bit set) on a grey ground.
std::vector<uint8_t> NumberedPicture(unsigned number);

// `count` AAC-LC frames (22050 Hz, mono, raw, without ADTS headers) made
// by ffmpeg; empty when ffmpeg could not make them.
std::vector<std::vector<uint8_t>> AacFrames(int count);

// A short MP4 (H.264, a few frames) made by ffmpeg at `path`; false when
// ffmpeg failed.
bool MakeShortMp4(const std::string& path);

#endif  // TESTS_TERVIX_CLIP_FIXTURE_H_
