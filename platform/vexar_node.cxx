#include "platform/vexar_node.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/vexar_state_file.h"

namespace {
constexpr unsigned kType = 'M';
constexpr unsigned kI2cRead8Number = 3;
constexpr unsigned kI2cRecordWords = 4;  // bus, address, register, value
// Requests the driver answers in place although their number says write.
constexpr unsigned kAnsweredWrites[] = {4};  // G-sensor axes
// Requests without an argument the driver acts on: recorded as a line of
// their own (no words).
constexpr unsigned kBareRequests[] = {12};  // super-capacitor supply off

bool Bare(unsigned long request) {
  if (_IOC_DIR(request) != _IOC_NONE || _IOC_SIZE(request) != 0) return false;
  for (unsigned number : kBareRequests) {
    if (_IOC_NR(request) == number) return true;
  }
  return false;
}

bool AnsweredInPlace(unsigned long request) {
  for (unsigned number : kAnsweredWrites) {
    if (_IOC_NR(request) == number) return true;
  }
  return false;
}
}  // namespace

int VexarNode::Open(const std::string& hostPath, int /*flags*/) {
  mPath = hostPath;
  // The descriptor only stands for the open node; every request reads the
  // state file afresh by its path.
  return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
}

int VexarNode::Ioctl(unsigned long request, void* arg) {
  if (_IOC_TYPE(request) != kType) {
    errno = ENOTTY;
    return -1;
  }
  if (Bare(request)) return Write(request, nullptr);
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const unsigned size = _IOC_SIZE(request);
  if (size % 4 != 0 || size / 4 > VexarState::kMaxWords) {
    errno = EINVAL;
    return -1;
  }
  switch (_IOC_DIR(request)) {
    case _IOC_READ:
      return Read(request, arg);
    case _IOC_WRITE:
      return AnsweredInPlace(request) ? Read(request, arg) : Write(request, arg);
    default:
      errno = ENOTTY;
      return -1;
  }
}

int VexarNode::Read(unsigned long request, void* arg) {
  VexarState state;
  if (!VexarStateFile::Load(mPath, &state)) return -1;
  const unsigned count = _IOC_SIZE(request) / 4;
  if (_IOC_NR(request) == kI2cRead8Number && count == kI2cRecordWords) {
    uint32_t record[kI2cRecordWords];
    std::memcpy(record, arg, sizeof(record));
    if (!state.Register(record[0], record[1], record[2], &record[3])) {
      errno = EIO;
      return -1;
    }
    std::memcpy(arg, record, sizeof(record));
    return 0;
  }
  std::vector<uint32_t> words;
  if (!state.Words(static_cast<uint32_t>(request), &words) || words.size() != count) {
    errno = EIO;
    return -1;
  }
  if (count > 0) std::memcpy(arg, words.data(), count * sizeof(uint32_t));
  return 0;
}

int VexarNode::Write(unsigned long request, const void* arg) {
  std::vector<uint32_t> words(_IOC_SIZE(request) / 4);
  if (!words.empty()) std::memcpy(words.data(), arg, words.size() * sizeof(uint32_t));
  const bool written = VexarStateFile::Update(
      mPath, [&](VexarState& state) { state.SetWords(static_cast<uint32_t>(request), words); });
  return written ? 0 : -1;
}
