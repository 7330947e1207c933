// What kora7's legacy server answers and what a registering component sends,
// read as the daemon reads them: the size of a plain reply, a file reply
// (any path bytes, checked against the files its type may send, over a
// board root with a card and /tmp), a CMD_FaceID reply header and the
// registration body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "interlock/common/interlock_frame_assembler.h"
#include "interlock/interlock_relay_reply.h"
#include "tests/support/fuzz_root.h"

namespace {
// The root's real path: every file that may be sent lies under it.
std::string gRealRoot;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = FuzzRoot::Make("relay-reply", {"/mnt/sdcard/NOR", "/tmp", "/etc"});
  gRealRoot = std::filesystem::canonical(root).string() + "/";
  std::ofstream(root + "/mnt/sdcard/NOR/20260101_101010_N.mp4") << "clip";
  std::ofstream(root + "/tmp/flist.json") << "[]";
  std::ofstream(root + "/tmp/kora_log.txt") << "KORA START";
  std::ofstream(root + "/etc/hostname") << "box";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t wanted = InterlockRelayReply::PlainWanted(data, size);
  if (wanted > InterlockRelayReply::kMaxPlainReply || (wanted < size && size <= InterlockRelayReply::kMaxPlainReply)) {
    std::abort();
  }
  InterlockRelayReply::FileReply reply;
  if (InterlockRelayReply::ParseFileReply(data, size, &reply)) {
    if (reply.path.size() > InterlockRelayReply::kFilePathSize) std::abort();
    const std::string allowed = InterlockRelayReply::AllowedFile(reply.header.APIMsgType, reply.path);
    if (!allowed.empty() && allowed.compare(0, gRealRoot.size(), gRealRoot) != 0) std::abort();
  }
  uint32_t length = 0;
  if (InterlockRelayReply::FaceIdLength(data, size, &length) && (length < 4 || length > interlock::kFaceIdLengthCap)) {
    std::abort();
  }
  InterlockRelayReply::RegistrationCalib(data, size);
  return 0;
}
