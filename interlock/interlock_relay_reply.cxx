#include "interlock/interlock_relay_reply.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "interlock/common/interlock_frame_assembler.h"
#include "main/kora/base/byte_codec.h"
#include "platform/path_root.h"

namespace {

// The real path of a host path, or "" when it does not exist.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The real path of `devicePath` when it is a regular file inside the real
// folder `deviceFolder` (exactly `name` in it when a name is given).
std::string FileInside(const std::string& devicePath, const char* deviceFolder, const char* name) {
  if (devicePath.empty() || devicePath[0] != '/') return "";
  const std::string folder = RealPath(PathRoot::Resolve(deviceFolder));
  const std::string real = RealPath(PathRoot::Resolve(devicePath));
  if (folder.empty() || real.empty() || !IsRegularFile(real)) return "";
  if (name != nullptr) return real == folder + "/" + name ? real : "";
  return real.compare(0, folder.size() + 1, folder + "/") == 0 ? real : "";
}

}  // namespace

size_t InterlockRelayReply::PlainWanted(const uint8_t* bytes, size_t have) {
  if (bytes == nullptr || have < interlock::kHeaderSize ||
      std::memcmp(bytes, interlock::kStx, sizeof(interlock::kStx)) != 0) {
    return kMaxPlainReply;
  }
  const uint64_t whole =
      uint64_t{bytecodec::GetBe32(bytes + offsetof(_commonheader, Length))} + interlock::kHeaderSize;
  if (whole > kMaxPlainReply) return kMaxPlainReply;
  return whole < have ? have : static_cast<size_t>(whole);
}

bool InterlockRelayReply::ParseFileReply(const uint8_t* bytes, size_t size, FileReply* out) {
  constexpr size_t kStatusEnd = interlock::kHeaderSize + 4;
  if (bytes == nullptr || out == nullptr || size < kStatusEnd ||
      std::memcmp(bytes, interlock::kStx, sizeof(interlock::kStx)) != 0) {
    return false;
  }
  std::memcpy(&out->header, bytes, interlock::kHeaderSize);
  out->status = bytecodec::GetBe32(bytes + interlock::kHeaderSize);
  const uint8_t* path = bytes + kStatusEnd;
  const size_t room = std::min(kFilePathSize, size - kStatusEnd);
  const void* end = std::memchr(path, '\0', room);
  const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - path) : room;
  out->path.assign(reinterpret_cast<const char*>(path), length);
  return true;
}

std::string InterlockRelayReply::AllowedFile(uint8_t type, const std::string& devicePath) {
  // A path with a NUL inside was cut by ParseFileReply; any other control
  // character or an over-long path names nothing kora7 writes.
  if (devicePath.size() >= kFilePathSize) return "";
  switch (type) {
    case interlock::kRecList:
      return FileInside(devicePath, "/tmp", "flist.json");
    case interlock::kLog:
      return FileInside(devicePath, "/tmp", "kora_log.txt");
    case interlock::kDownloadVideo:
      return FileInside(devicePath, "/mnt/sdcard", nullptr);
    default:
      return "";
  }
}

bool InterlockRelayReply::FaceIdLength(const uint8_t* header, size_t size, uint32_t* length) {
  if (header == nullptr || length == nullptr || size < interlock::kHeaderSize ||
      std::memcmp(header, interlock::kStx, sizeof(interlock::kStx)) != 0) {
    return false;
  }
  const uint32_t announced = bytecodec::GetBe32(header + offsetof(_commonheader, Length));
  if (announced < interlock::kEtxSize || announced > interlock::kFaceIdLengthCap) return false;
  *length = announced;
  return true;
}

uint8_t InterlockRelayReply::RegistrationCalib(const uint8_t* frame, size_t total) {
  // A body byte exists only when the frame holds more than header and end mark.
  if (frame == nullptr || total <= interlock::kEmptyFrameSize) return 0;
  return frame[interlock::kHeaderSize];
}
