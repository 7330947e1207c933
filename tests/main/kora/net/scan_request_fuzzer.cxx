// Discovery datagrams as the responder reads them: any bytes are judged
// without harm, and only a JSON object whose "api" is "scan" is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string.h>

#include <cstring>

#include "main/kora/net/scan_manager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > ScanManager::kDatagramSize) size = ScanManager::kDatagramSize;
  ScanManager::Request request;
  if (ScanManager::ParseRequest(reinterpret_cast<const char*>(data), size, &request)) {
    // Accepted: the text before any NUL names the api.
    if (memmem(data, size, "scan", 4) == nullptr && memmem(data, size, "\\u", 2) == nullptr) std::abort();
  }
  return 0;
}
