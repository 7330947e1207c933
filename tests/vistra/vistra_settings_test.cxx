// vistra's settings from kora7's reply, its audio track's configuration
// and the stream's mount path.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "main/kora/base/uri_password.h"
#include "vistra/live_rtsp_server.h"
#include "vistra/m_aac_audio_source.h"
#include "vistra/media_settings.h"

namespace {

TEST(SplitConfigTest, KeysUpToThePercentValuesToTheLineEnd) {
  // Leading whitespace of a key is dropped, and the value runs from the first % to the line end. A
  // repeated key keeps its first value, a line without % is skipped, and an empty key is kept.
  const std::map<std::string, std::string> config =
      SplitConfig("nic%eth0\n  portr%8554\n\turi%user=admin_password=a%b_c\nurifps%15\nuri%second\n"
                  "no separator\n%empty key\nlast%no line end");
  const std::map<std::string, std::string> expected = {
      {"nic", "eth0"},   {"portr", "8554"}, {"uri", "user=admin_password=a%b_c"},
      {"urifps", "15"},  {"", "empty key"}, {"last", "no line end"}};
  EXPECT_EQ(config, expected);
}

TEST(SplitConfigTest, UsableSettingsOnly) {
  struct Case {
    const char* reply;
    bool usable;
    const char* named;  // the key an error names
  };
  // portr must be present, numeric and within 1 to 65535, and urifps must be present and positive.
  // uri may be missing, and an error names the offending key.
  const Case cases[] = {
      {"portr%8554\nurifps%15\nuri%live\n", true, ""},
      {"portr%1\nurifps%30\n", true, ""},
      {"urifps%15\nuri%live\n", false, "portr"},
      {"portr%70000\nurifps%15\n", false, "portr"},
      {"portr%0\nurifps%15\n", false, "portr"},
      {"portr%85x4\nurifps%15\n", false, "portr"},
      {"portr%8554\nurifps%0\n", false, "urifps"},
      {"portr%8554\nurifps%-15\n", false, "urifps"},
      {"portr%8554\n", false, "urifps"},
  };
  for (const Case& c : cases) {
    LiveSettings settings;
    std::string error;
    EXPECT_EQ(CheckLiveSettings(SplitConfig(c.reply), settings, error), c.usable) << c.reply;
    if (!c.usable) {
      EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
  }
}

TEST(AudioConfigTest, AacLc22050MonoIs1388) {
  // Read as an AudioSpecificConfig, 0x1388 holds object type 2, frequency index 7 and 1 channel,
  // and 0x1210 holds 2, 4 and 2, so the first argument is one below the object type.
  EXPECT_EQ(MAACAudioSource::ConfigText(1, 7, 1), "1388");
  EXPECT_EQ(MAACAudioSource::ConfigText(1, 4, 2), "1210");
  EXPECT_EQ(MAACAudioSource::SamplingFrequency(7), 22050);
}

TEST(MountPathTest, TheStreamNameUpToItsQuery) {
  // A leading slash is added and a query after ? is dropped.
  EXPECT_EQ(LiveRtspServer::MountPath("user=admin_password=x_ch1"), "/user=admin_password=x_ch1");
  EXPECT_EQ(LiveRtspServer::MountPath("live?fps=15"), "/live");
}

TEST(MaskUriPasswordTest, PasswordMaskedUpToTheNextUnderscore) {
  EXPECT_EQ(MaskUriPassword("rtsp://10.0.0.2:8554/user=admin_password=cabin42_ch1"),
            "rtsp://10.0.0.2:8554/user=admin_password=****_ch1");
  EXPECT_EQ(MaskUriPassword("user=admin_password=cabin42"), "user=admin_password=****");
  EXPECT_EQ(MaskUriPassword("live"), "live");
}

}  // namespace
