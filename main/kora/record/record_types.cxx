#include "main/kora/record/record_types.h"

namespace {

constexpr uint32_t kMainCamera = 0x01;
constexpr uint32_t kIncabinCamera = 0x02;
constexpr uint32_t kFullHd = 0x10;
constexpr uint32_t kFrameRate = 30;

struct RateRow {
  uint8_t setting;  // RecBitrate
  uint32_t bitRate;
  uint32_t duration;  // ms
};
// Any other setting records as the first row.
constexpr RateRow kRates[] = {
    {0, 4823449, 60000},  // 0x499999
    {1, 3145728, 90000},  // 0x300000
    {2, 2306867, 120000},  // 0x233333
};

struct Size {
  uint32_t width;
  uint32_t height;
};
// Recorded size by RecResolution: a 1280x720 camera (0, or 1), a 1920x1080
// camera (0 to 2, other values as 1).
constexpr Size k720[] = {{1280, 720}, {640, 480}};
constexpr Size k1080[] = {{1920, 1080}, {1280, 720}, {640, 480}};

const RateRow& RateOf(uint8_t setting) {
  for (const RateRow& row : kRates) {
    if (row.setting == setting) return row;
  }
  return kRates[0];
}

Size RecordedSize(bool fullHd, uint8_t resolution) {
  if (fullHd) return resolution < 3 ? k1080[resolution] : k1080[1];
  return resolution == 1 ? k720[1] : k720[0];
}

}  // namespace

RecordSpecSet RecordSpecs(const calib_conf& conf, uint32_t detFlags) {
  const bool fullHd = (detFlags & kFullHd) != 0;
  const Size camera = fullHd ? Size{1920, 1080} : Size{1280, 720};
  const Size recorded = RecordedSize(fullHd, conf.DVR.RecResolution);
  const RateRow& rate = RateOf(conf.DVR.RecBitrate);
  const int32_t mainChannel = (detFlags & kMainCamera) != 0 ? 1 : 0;
  // The in-cabin camera records beside a 1280x720 main camera only, and
  // never into driver-monitoring clips.
  const int32_t secondChannel = (detFlags & kIncabinCamera) != 0 && !fullHd ? 1 : 0;

  RecordSpecSet specs{};
  for (uint32_t kind = RECORD_KIND_NORMAL; kind <= RECORD_KIND_DSM; ++kind) {
    __recorder_type& spec = specs[kind];
    spec.kind = kind;
    spec.channels = mainChannel + (kind == RECORD_KIND_DSM ? 0 : secondChannel);
    for (__recorder_channel_type& channel : spec.channel) {
      channel = {camera.width, camera.height, recorded.width, recorded.height, rate.bitRate, kFrameRate, 1};
    }
    spec.voice = conf.DVR.VoiceRecording ? 1 : 0;
    spec.drivingLog = conf.DVR.DrivingLog ? 1 : 0;
  }
  specs[RECORD_KIND_NORMAL].duration = rate.duration;
  return specs;
}
