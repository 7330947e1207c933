#include "main/kora/fleet/tfms_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/teltonika_fields.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/fd_io.h"
#include "platform/path_root.h"

namespace {

constexpr size_t kCountSize = 4;
constexpr const char* kNotListed = "Not Listed";
// The number of records a 32-bit count may claim that we take at all.
constexpr long kMaxRecords = (1L << 31) / evt_info_data::kSize;

bool ReadAt(int fd, void* data, size_t size, off_t offset) {
  return lseek(fd, offset, SEEK_SET) == offset && ReadFully(fd, data, size);
}

bool WriteAt(int fd, const void* data, size_t size, off_t offset) {
  return lseek(fd, offset, SEEK_SET) == offset && WriteFully(fd, data, size);
}

off_t RecordOffset(long index) { return static_cast<off_t>(kCountSize + evt_info_data::kSize * index); }

}  // namespace

void evt_info_data::Store(uint8_t* out) const {
  ByteWriter w(out, kSize);
  w.Le16(number);
  w.U8(eventBit);
  w.Le64(timeMs);
  w.Be32(static_cast<uint32_t>(latitude));
  w.Be32(static_cast<uint32_t>(longitude));
  w.U8(speed);
  w.U8(speedUnit);
  w.Bytes(name.data(), name.size());
}

evt_info_data evt_info_data::Load(const uint8_t* in) {
  evt_info_data r;
  r.number = bytecodec::GetLe16(in);
  r.eventBit = in[2];
  r.timeMs = bytecodec::GetLe64(in + 3);
  r.latitude = static_cast<int32_t>(bytecodec::GetBe32(in + 11));
  r.longitude = static_cast<int32_t>(bytecodec::GetBe32(in + 15));
  r.speed = in[19];
  r.speedUnit = in[20];
  std::memcpy(r.name.data(), in + 21, r.name.size());
  return r;
}

void TFMSFileManager::WitreEvtInfo(int kind, unsigned long long timeMs) {
  SharedData* board = SharedManager::Board();
  const bool recording = board != nullptr && board->GetRecord();
  DeviceDebug::Print(DeviceDebug::White, "Record %d\n", recording ? 1 : 0);
  if (!recording) return;
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  evt_info_data record;
  record.eventBit = static_cast<uint8_t>(kind);
  record.timeMs = timeMs;
  double latitude = 0;
  double longitude = 0;
  board->GetLaLongitude(latitude, longitude);
  record.latitude = teltonika_fields::ScaledDegrees(latitude);
  record.longitude = teltonika_fields::ScaledDegrees(longitude);
  record.speedUnit = conf.Speed.Type;
  record.speed = teltonika_fields::Speed(board->GetSpeed(), conf.Speed.Type);
  if (teltonika_fields::FaceIdsStored()) {
    const std::string name = teltonika_fields::FaceMatchName();
    std::memcpy(record.name.data(), name.data(), std::min(name.size(), record.name.size()));
    DeviceDebug::Print(DeviceDebug::White, "WitreEvtInfo Name %s\n", name.c_str());
  } else if (kind == kUnknownDriver) {
    std::memcpy(record.name.data(), kNotListed, std::strlen(kNotListed));
  }
  Instance()->AppendEvtInfo(record);
}

long TFMSFileManager::CountLocked(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size < static_cast<off_t>(kCountSize)) return 0;
  uint8_t count[kCountSize];
  if (!ReadAt(fd, count, sizeof(count), 0)) return -1;
  const long claimed = static_cast<long>(bytecodec::GetLe32(count));
  const long held = std::min<long>((st.st_size - static_cast<off_t>(kCountSize)) / evt_info_data::kSize, kMaxRecords);
  if (claimed > held) {
    DeviceDebug::Print(DeviceDebug::Red, "evt.info counts %ld records but holds %ld: taken as %ld\n", claimed, held,
                       held);
    return held;
  }
  return claimed;
}

bool TFMSFileManager::AppendEvtInfo(evt_info_data record) {
  std::lock_guard<std::mutex> lock(mLock);
  const std::string path = PathRoot::Resolve(kEvtInfoPath);
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    DeviceDebug::Print(DeviceDebug::Red, "evt.info open fail %s\n", path.c_str());
    return false;
  }
  const long count = CountLocked(fd.get());
  if (count < 0 || count >= kMaxRecords) return false;
  record.number = static_cast<uint16_t>(count);
  uint8_t bytes[evt_info_data::kSize];
  record.Store(bytes);
  uint8_t newCount[kCountSize];
  bytecodec::PutLe32(newCount, static_cast<uint32_t>(count + 1));
  // The record first, then the count that takes it in.
  if (!WriteAt(fd.get(), bytes, sizeof(bytes), RecordOffset(count)) ||
      !WriteAt(fd.get(), newCount, sizeof(newCount), 0)) {
    DeviceDebug::Print(DeviceDebug::Red, "evt.info write fail%s\n", "");
    return false;
  }
  return true;
}

int TFMSFileManager::ReadEvtInfo(int index, evt_info_data* out) {
  std::lock_guard<std::mutex> lock(mLock);
  UniqueFd fd(open(PathRoot::Resolve(kEvtInfoPath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || index < 0) return 0;
  const long count = CountLocked(fd.get());
  if (index >= count) return 0;
  uint8_t bytes[evt_info_data::kSize];
  if (!ReadAt(fd.get(), bytes, sizeof(bytes), RecordOffset(index))) return 0;
  *out = evt_info_data::Load(bytes);
  return 1;
}

int TFMSFileManager::ReadTotalCount() {
  std::lock_guard<std::mutex> lock(mLock);
  UniqueFd fd(open(PathRoot::Resolve(kEvtInfoPath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  return static_cast<int>(std::max(CountLocked(fd.get()), 0L));
}

int TFMSFileManager::RemoveEvtInfo() {
  std::lock_guard<std::mutex> lock(mLock);
  const std::string path = PathRoot::Resolve(kEvtInfoPath);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const long count = fd.valid() ? CountLocked(fd.get()) : 0;
  if (count <= 0) {
    DeviceDebug::Print(DeviceDebug::White, "t_idx is 0 do not del%s\n", "");
    return 0;
  }
  const size_t rest = evt_info_data::kSize * static_cast<size_t>(count - 1);
  std::vector<uint8_t> image(kCountSize + rest);
  bytecodec::PutLe32(image.data(), static_cast<uint32_t>(count - 1));
  if (rest > 0 && !ReadAt(fd.get(), image.data() + kCountSize, rest, RecordOffset(1))) return 0;
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());
  {
    UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid() || !WriteAt(out.get(), image.data(), image.size(), 0) || fsync(out.get()) != 0) {
      DeviceDebug::Print(DeviceDebug::Red, "evt.info rewrite fail%s\n", "");
      unlink(temporary.c_str());
      return 0;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return 0;
  }
  return 1;
}
