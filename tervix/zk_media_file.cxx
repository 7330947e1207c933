/*
 * Derives a clip's start stamp in two steps. First, libavformat must open the file and find at
 * least one stream. Then the local time at the start of the name becomes milliseconds since the
 * epoch.
 */
#include "tervix/zk_media_file.h"

#include <ctime>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/path_root.h"
#include "tervix/zk_log.h"

namespace tervix {
namespace {

struct InputClose {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

}  // namespace

int64_t ZkMediaFile::GetSts() {
  const std::string path = PathRoot::Resolve(mFile.GetFullName());
  AVFormatContext* opened = nullptr;
  int result = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
  // Owns whatever avformat_open_input left behind; after a failed open the context is null, and a
  // null pointer is never passed to the deleter.
  std::unique_ptr<AVFormatContext, InputClose> input(opened);
  if (result >= 0) result = avformat_find_stream_info(input.get(), nullptr);
  if (result >= 0 && input->nb_streams == 0) result = AVERROR_INVALIDDATA;
  if (result < 0) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, reason, sizeof(reason));
    ZK_ERROR(": %s", reason);
    return kUnset;
  }
  std::tm parts{};
  const char* end = strptime(mFile.name().c_str(), "%Y%m%d_%H%M%S", &parts);
  if (end == nullptr) return kUnset;
  // A value of -1 lets mktime decide daylight saving for that local time.
  parts.tm_isdst = -1;
  const time_t seconds = mktime(&parts);
  if (seconds == static_cast<time_t>(-1)) return kUnset;
  return static_cast<int64_t>(seconds) * 1000;
}

}  // namespace tervix
