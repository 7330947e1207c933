// The event index reader over any file image: the count is bounded by the
// records the file holds, every record read lies inside the file, removing
// the oldest leaves a whole index one record shorter, appending one more.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "main/kora/fleet/tfms_file_manager.h"
#include "platform/path_root.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzRoot::Make("evt-info", {"/mnt/sdcard"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = PathRoot::Resolve(TFMSFileManager::kEvtInfoPath);
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    close(fd);
  }
  static TFMSFileManager files;
  const long held = size < 4 ? 0 : static_cast<long>((size - 4) / evt_info_data::kSize);
  const int count = files.ReadTotalCount();
  if (count < 0 || count > held) std::abort();
  evt_info_data record;
  for (int i = 0; i < count && i < 64; ++i) {
    if (files.ReadEvtInfo(i, &record) != 1) std::abort();
  }
  if (files.ReadEvtInfo(count, &record) != 0 || files.ReadEvtInfo(-1, &record) != 0) std::abort();
  if (files.RemoveEvtInfo() != (count > 0 ? 1 : 0)) std::abort();
  const int after = files.ReadTotalCount();
  if (after != (count > 0 ? count - 1 : 0)) std::abort();
  files.AppendEvtInfo(record);
  if (files.ReadTotalCount() != after + 1) std::abort();
  return 0;
}
