// The recording profiles the settings and the fitted cameras give.
#include "main/kora/record/record_types.h"

#include <gtest/gtest.h>

namespace {

// RecBitrate setting, paired with the bit rate that every channel of every kind must carry and the
// normal clip's duration. The table expects setting 7 to give exactly what setting 0 gives:
// 4823449 and 60000.
struct RateCase {
  uint8_t setting;
  uint32_t bitRate;
  uint32_t duration;
};

class RecordSpecRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RecordSpecRateTest, BitRateAndFileLength) {
  calib_conf conf;
  conf.DVR.RecBitrate = GetParam().setting;
  // Flags 0x03 give two normal and two event channels in the channel cases below, so the rate
  // checks also cover a second camera's channel.
  const RecordSpecSet specs = RecordSpecs(conf, 0x03);
  for (const __recorder_type& spec : specs) {
    for (const __recorder_channel_type& channel : spec.channel) {
      EXPECT_EQ(channel.bitRate, GetParam().bitRate);
      EXPECT_EQ(channel.frameRate, 30u);
      EXPECT_EQ(channel.timeBaseNum, 1u);
    }
  }
  // Only the normal kind's duration follows the setting: 0 gives 60000, 1 gives 90000 and 2 gives
  // 120000.
  EXPECT_EQ(specs[RECORD_KIND_NORMAL].duration, GetParam().duration);
}

INSTANTIATE_TEST_SUITE_P(RecBitrate, RecordSpecRateTest,
                         ::testing::Values(RateCase{0, 4823449, 60000}, RateCase{1, 3145728, 90000},
                                           RateCase{2, 2306867, 120000}, RateCase{7, 4823449, 60000}));

// The input height is not stored. It is derived from inWidth in the test body.
struct SizeCase {
  uint32_t flags;
  uint8_t resolution;
  uint32_t inWidth;
  uint32_t outWidth;
  uint32_t outHeight;
};

class RecordSpecSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RecordSpecSizeTest, RecordedPictureSize) {
  const SizeCase& c = GetParam();
  calib_conf conf;
  conf.DVR.RecResolution = c.resolution;
  const RecordSpecSet specs = RecordSpecs(conf, c.flags);
  for (const __recorder_type& spec : specs) {
    for (const __recorder_channel_type& channel : spec.channel) {
      EXPECT_EQ(channel.inWidth, c.inWidth);
      // 1920-wide input is expected to be 1080 high, and any other input 720 high.
      EXPECT_EQ(channel.inHeight, c.inWidth == 1920 ? 1080u : 720u);
      EXPECT_EQ(channel.outWidth, c.outWidth);
      EXPECT_EQ(channel.outHeight, c.outHeight);
    }
  }
}

// The 0x10 bit in the flags switches the input from 1280 to 1920 wide. On 1920 input, resolution 0
// keeps 1920x1080, 1 and 3 both give 1280x720, and 2 gives 640x480. On 1280 input, resolution 1
// already drops to 640x480.
INSTANTIATE_TEST_SUITE_P(RecResolution, RecordSpecSizeTest,
                         ::testing::Values(SizeCase{0x01, 0, 1280, 1280, 720}, SizeCase{0x01, 1, 1280, 640, 480},
                                           SizeCase{0x11, 0, 1920, 1920, 1080}, SizeCase{0x11, 1, 1920, 1280, 720},
                                           SizeCase{0x11, 2, 1920, 640, 480}, SizeCase{0x11, 3, 1920, 1280, 720}));

struct ChannelCase {
  uint32_t flags;
  int32_t normal;
  int32_t event;
  int32_t dsm;
};

class RecordSpecChannelTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(RecordSpecChannelTest, ChannelCounts) {
  const ChannelCase& c = GetParam();
  // A default calib_conf is used, so the counts here depend on the flag word alone. Flags 0x00
  // leave every kind with no channel.
  const RecordSpecSet specs = RecordSpecs(calib_conf(), c.flags);
  EXPECT_EQ(specs[RECORD_KIND_NORMAL].channels, c.normal);
  EXPECT_EQ(specs[RECORD_KIND_EVENT].channels, c.event);
  EXPECT_EQ(specs[RECORD_KIND_DSM].channels, c.dsm);
}

// The in-cabin camera records beside a 1280x720 main camera only, never
// into driver-monitoring clips.
INSTANTIATE_TEST_SUITE_P(CameraFlags, RecordSpecChannelTest,
                         ::testing::Values(ChannelCase{0x01, 1, 1, 1}, ChannelCase{0x03, 2, 2, 1},
                                           ChannelCase{0x13, 1, 1, 1}, ChannelCase{0x00, 0, 0, 0}));

TEST(RecordSpecTest, KindsAndTheVoiceAndDrivingLogBytes) {
  calib_conf conf;
  conf.DVR.VoiceRecording = false;
  conf.DVR.DrivingLog = true;
  const RecordSpecSet specs = RecordSpecs(conf, 0x01);
  // The kind field is expected to equal the spec's position, so specs can be indexed directly by
  // the RECORD_KIND_ constants.
  for (uint32_t kind = 0; kind < specs.size(); ++kind) {
    EXPECT_EQ(specs[kind].kind, kind);
    // VoiceRecording false is expected to give voice 0, and DrivingLog true to give drivingLog 1,
    // in all kinds alike.
    EXPECT_EQ(specs[kind].voice, 0);
    EXPECT_EQ(specs[kind].drivingLog, 1);
  }
  // The clip lengths follow the pre- and post-event times, which the
  // recorder bounds first.
  EXPECT_EQ(specs[RECORD_KIND_EVENT].duration, 0u);
  EXPECT_EQ(specs[RECORD_KIND_DSM].duration, 0u);
}

}  // namespace
