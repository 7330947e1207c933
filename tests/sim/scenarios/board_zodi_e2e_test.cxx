// The ZodiTech back-end on the simulated board, end to end: the real kora7
// reports to sim/fleet/zodi_server.py over TCP and sends the video of each
// driver-monitoring event to pyftpdlib. Checked from outside: the packets
// the server logged, split again by sim/fleet/zodi_packet.py; the clip in
// the FTP server's folder, read with ffprobe; the account, the console and
// the log ring.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/kora/system/shell_quote.h"
#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/log_ring_texts.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_paths.h"

namespace {

using account_text::Has;
using account_text::InOrder;

// The scenario's FTP login password (sim/scenarios/fleet-zodi.txt).
constexpr char kFtpPassword[] = "uPl0ad-7731";

// The packets the server received, in order, each as zodi_packet.py splits
// it (its fields, "type", "stamp"; "error" when it is not well formed).
std::vector<nlohmann::json> ReceivedPackets(const TestRoot& root) {
  static const std::regex line(R"(^[0-9.]+ zodi packet (\$.*#)$)");
  std::istringstream log(root.ReadFile("/.board/fleet.log"));
  const std::string list = root.Path("/.board/zodi-packets.txt");
  std::ofstream packets(list);
  for (std::string text; std::getline(log, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) packets << match[1] << "\n";
  }
  packets.close();
  std::string output;
  RunTool("/usr/bin/python3 " + ShellQuote(TestPaths::Source("sim/fleet/zodi_packet.py")) + " < " + ShellQuote(list),
          &output);
  std::vector<nlohmann::json> split;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) split.push_back(nlohmann::json::parse(text, nullptr, false));
  return split;
}

// Seconds since the epoch of a packet's "stamp" (its date and time fields,
// the device's clock; the zone cancels out in differences).
long StampSeconds(const nlohmann::json& packet) {
  struct tm fields {};
  if (strptime(packet.value("stamp", "").c_str(), "%Y-%m-%d %H:%M:%S", &fields) == nullptr) return 0;
  return static_cast<long>(timegm(&fields));
}

TEST(BoardZodiTest, StatusEveryThirtySecondsAndADrowsinessEventWhoseClipArrivesByFtp) {
  ScenarioRun run("fleet-zodi");
  ASSERT_TRUE(run.Start(90.0));
  ASSERT_TRUE(run.WaitForZero()) << run.Account();
  const auto ended = run.Wait();
  ASSERT_TRUE(ended.has_value()) << run.Account();
  EXPECT_EQ(*ended, 0) << run.Account();
  const std::string account = run.Account();
  const TestRoot& root = run.root();

  // Every packet whole, with its fourteen fields.
  const std::vector<nlohmann::json> packets = ReceivedPackets(root);
  ASSERT_FALSE(packets.empty()) << account;
  std::vector<long> statusGaps;
  long lastStatus = 0;
  std::vector<nlohmann::json> events;
  for (const nlohmann::json& packet : packets) {
    ASSERT_TRUE(packet.is_object() && !packet.contains("error")) << packet.dump() << "\n" << account;
    if (packet["type"] == "status") {
      if (lastStatus != 0) statusGaps.push_back(StampSeconds(packet) - lastStatus);
      lastStatus = StampSeconds(packet);
    } else if (packet["type"] == "event") {
      events.push_back(packet);
      lastStatus = 0;  // an event packet starts the 30 s over
    }
  }
  // Status packets 30 s apart on the device's own time stamps (a cycle of
  // 100 ms counted 300 times, plus each cycle's work).
  ASSERT_FALSE(statusGaps.empty()) << account;
  for (long gap : statusGaps) {
    EXPECT_GE(gap, 29) << account;
    EXPECT_LE(gap, 33) << account;
  }

  // One event for the one drowsiness clip (sent again only while its
  // upload failed); its video under the packet's clip name on the FTP
  // server.
  ASSERT_FALSE(events.empty()) << account;
  EXPECT_EQ(events[0]["code"], "DMSFD");
  EXPECT_EQ(events[0]["resend"], "0");
  const std::string clip = events[0]["clip"];
  for (const nlohmann::json& event : events) EXPECT_EQ(event["clip"], clip) << account;
  EXPECT_TRUE(InOrder(account, {"driver: eyes closed", "drowsiness clip DSM/",
                                "fleet: ZodiTech event packet DMSFD " + clip, "fleet: FTP upload " + clip + ", "}))
      << account;
  EXPECT_TRUE(Has(account, "fleet: ZodiTech status packet, 14 fields")) << account;
  const std::string uploaded = root.Path("/.board/fleet/ftp/" + clip);
  ASSERT_TRUE(std::filesystem::exists(uploaded)) << account;
  EXPECT_TRUE(Has(account, "fleet: FTP upload " + clip + ", " + std::to_string(std::filesystem::file_size(uploaded)) +
                               " bytes"))
      << account;
  const std::optional<VideoStreamProbe> video = ProbeVideoStream(uploaded);
  ASSERT_TRUE(video.has_value()) << uploaded;
  EXPECT_EQ(video->codec, "h264");
  const double seconds = FfprobeSeconds(FfprobeJson("-show_format", uploaded)["format"]["duration"]);
  EXPECT_GT(seconds, 1.0);
  EXPECT_LE(seconds, 15.5);  // the 15 s around the event, as far as the card holds it
  EXPECT_FALSE(std::filesystem::exists(root.Path("/tmp/tmpDSM.mp4")));

  // The FTP password is shown nowhere.
  EXPECT_FALSE(Has(account, kFtpPassword));
  EXPECT_FALSE(Has(run.KoraLog(), kFtpPassword));
  for (const std::string& text : LogRingTexts(root)) EXPECT_FALSE(Has(text, kFtpPassword)) << text;
  EXPECT_TRUE(run.ProcessesLeft().empty());
}

}  // namespace
