// The FTP client's scan of received bytes for the directory of a "257 ...
// current directory" reply: bytes from the server, never terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "main/kora/fleet/curl_ftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so reading past them is caught.
  std::vector<char> bytes(data, data + size);
  char out[CurlFTP::kDirSize];
  if (CurlFTP::ScanPwdReply(bytes.data(), bytes.size(), out)) {
    if (std::strlen(out) > CurlFTP::kDirSize - 2) __builtin_trap();
  }
  return 0;
}
