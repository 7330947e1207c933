// The independent Python reader of the FMS link's frames
// (fms_frame_reader.py), for golden-frame tests: a frame in, its fields out.
#ifndef TESTS_MAIN_KORA_FLEET_FRAME_DECODER_H_
#define TESTS_MAIN_KORA_FLEET_FRAME_DECODER_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

// Writes the frame as lowercase hex, two digits per byte plus a newline, into a fresh mkstemp
// file, feeds that file to the Python reader and parses what it prints as JSON. For example, the
// bytes 0x02, 0xAB become "02ab\n". A failed temp file or a short write aborts the whole test
// process.
inline nlohmann::json DecodeFrame(const uint8_t* data, size_t size) {
  char path[] = "/tmp/kora7-fms-frame.XXXXXX";
  const int fd = mkstemp(path);
  std::string hex;
  char cell[3];
  for (size_t i = 0; i < size; ++i) {
    // The cell holds two hex digits and the terminator snprintf adds.
    std::snprintf(cell, sizeof(cell), "%02x", data[i]);
    hex += cell;
  }
  hex += "\n";
  if (fd < 0 || write(fd, hex.data(), hex.size()) != static_cast<ssize_t>(hex.size())) std::abort();
  close(fd);
  const std::string command = TestPaths::Source("tests/main/kora/fleet/fms_frame_reader.py") + " < " + path;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[8192];
  size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (pipe != nullptr) pclose(pipe);
  // The temp file is removed only after the reader's pipe is closed, so the reader has finished
  // with it.
  unlink(path);
  // Output that is not JSON, including empty output, makes parse throw.
  return nlohmann::json::parse(out);
}

// Accepts any byte container with data() and size(), such as std::vector<uint8_t>.
template <typename Frame>
nlohmann::json DecodeFrame(const Frame& frame) {
  return DecodeFrame(frame.data(), frame.size());
}

#endif  // TESTS_MAIN_KORA_FLEET_FRAME_DECODER_H_
