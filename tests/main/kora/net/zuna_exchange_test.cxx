// The companion camera's JSON exchange without a network: the frame reader,
// the camera's keys (vibration patterns, calibration flag), the box's
// answer and its pacing on a driven clock, and the tunnel's queues.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/singleton.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/net/vehicle_data_manager.h"
#include "main/kora/net/zuna_frame.h"
#include "main/kora/net/zuna_raw_queue.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

// The length is written little-endian and taken as given rather than from the text, so tests can
// build frames whose claim and content disagree. For example, 4086 goes out as the bytes 0xF6 then
// 0x0F.
std::string Frame(const std::string& start, uint16_t length, const std::string& text, const std::string& end) {
  std::string frame = start;
  frame.push_back(static_cast<char>(length & 0xFF));
  frame.push_back(static_cast<char>(length >> 8));
  return frame + text + end;
}

std::string CameraFrame(const std::string& json) {
  // Camera frames count the trailing NUL: "{}" gets length 3, giving a 13-byte frame of 4 + 2 + 3
  // + 4.
  return Frame("XTEJ", static_cast<uint16_t>(json.size() + 1), json + std::string(1, '\0'), "XTSJ");
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

struct FrameCase {
  const char* name;
  std::string bytes;
  ZunaFrame::Status status;
  std::string text;
};

TEST(ZunaFrameTest, ReadsOnlyFramesThatLieWithinTheReceive) {
  std::string full = Frame("XTEJ", 4086, "{\"a\":\"" + std::string(4078, 'x') + "\"}", "XTSJ");
  ASSERT_EQ(full.size(), 4096u);
  std::string longClaim = Frame("XTEJ", 60000, std::string(90, '{'), "");
  ASSERT_EQ(longClaim.size(), 96u);
  // The full case is 4 + 2 + 4086 + 4 = 4096 bytes, its text 6 + 4078 + 2 characters; the long
  // claim asks for 60000 bytes in 96. Length 3 with a 2-character text needs 13 bytes where 12
  // arrived, so it is too long, and five bytes cannot hold the 6-byte head. A NUL counted in the
  // length is left out of the parsed text.
  const std::vector<FrameCase> cases = {
      {"text with its NUL", CameraFrame("{\"zuna_evt\":1}"), ZunaFrame::Status::kOk, "{\"zuna_evt\":1}"},
      {"text without NUL", Frame("XTEJ", 2, "{}", "XTSJ"), ZunaFrame::Status::kOk, "{}"},
      {"a full 4096-byte frame", full, ZunaFrame::Status::kOk, full.substr(6, 4086)},
      {"length 60000 in 96 bytes", longClaim, ZunaFrame::Status::kTooLong, ""},
      {"length one past the end", Frame("XTEJ", 3, "{}", "XTSJ"), ZunaFrame::Status::kTooLong, ""},
      {"bad start mark", Frame("XTEK", 2, "{}", "XTSJ"), ZunaFrame::Status::kBadStart, ""},
      {"bad end mark", Frame("XTEJ", 2, "{}", "XTSX"), ZunaFrame::Status::kBadEnd, ""},
      {"five bytes", std::string("XTEJ\x02", 5), ZunaFrame::Status::kShort, ""},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the received size, so ASan sees any read past it.
    std::vector<uint8_t> received(c.bytes.begin(), c.bytes.end());
    // Parse gets only the received size, so any length reaching past it must be caught from that
    // size alone.
    const ZunaFrame::Parsed parsed = ZunaFrame::Parse(received.data(), received.size());
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(std::string(parsed.text), c.text);
  }
}

TEST(ZunaFrameTest, TheBoxFrameCountsAndCarriesTheNul) {
  const std::string frame = ZunaFrame::Build("{\"kora_error\":0}");
  // Build counts the NUL too: a 16-character text gets length 17, and the 10 bytes of marks and
  // length make 27.
  ASSERT_EQ(frame.size(), 10u + 17u);
  EXPECT_EQ(frame.substr(0, 4), "XTEJ");
  EXPECT_EQ(bytecodec::GetLe16(Bytes(frame) + 4), 17);
  EXPECT_EQ(frame.substr(6, 17), std::string("{\"kora_error\":0}") + '\0');
  EXPECT_EQ(frame.substr(23), "XTSJ");
}

// SetUp brings up the shared board and reads the calibration config. The manager itself is built
// on first use, after whatever the test has set on the board and config.
class VehicleDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = SharedManager::Board();
    ASSERT_NE(board, nullptr);
    conf = ConfigManager::Instance()->GetCalibConf();
  }
  void TearDown() override {
    // The manager goes first, before the config and shared singletons it was built alongside are
    // destroyed.
    manager.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  VehicleDataManager& Manager() {
    // The manager is built with the fixture's clock, an ethernet link that is always up, and a
    // vibrate link that records each pattern in `patterns`.
    if (!manager) {
      VehicleDataManager::Links links;
      links.ethernetUp = [] { return true; };
      links.vibrate = [this](KORA_NOTIFY_STATE state) { patterns.push_back(state); };
      manager = std::make_unique<VehicleDataManager>(clock, links);
    }
    return *manager;
  }

  // The answer to a frame of `json` (empty: none).
  std::string Send(const std::string& json) {
    const std::string frame = CameraFrame(json);
    // OnReceived returns the whole answer frame, or an empty string when the frame is not
    // answered.
    return Manager().OnReceived(Bytes(frame), frame.size());
  }

  // The JSON object of an answer frame (a new reference).
  static json_object* AnswerObject(const std::string& frame) {
    const ZunaFrame::Parsed parsed = ZunaFrame::Parse(Bytes(frame), frame.size());
    EXPECT_EQ(parsed.status, ZunaFrame::Status::kOk);
    // The returned object belongs to the caller, which must release it with json_object_put.
    return json_tokener_parse(std::string(parsed.text).c_str());
  }

  static std::vector<std::string> Keys(json_object* object) {
    std::vector<std::string> keys;
    // Keys come in the object's order, and tests compare them as a sequence, so the answer's key
    // order matters.
    json_object_object_foreach(object, key, value) {
      (void)value;
      keys.push_back(key);
    }
    return keys;
  }

  TestRoot root;
  FakeClock clock;
  SharedData* board = nullptr;
  calib_conf* conf = nullptr;
  std::vector<KORA_NOTIFY_STATE> patterns;
  std::unique_ptr<VehicleDataManager> manager;
};

TEST_F(VehicleDataTest, EventsAndTheirVibrationPatterns) {
  struct Case {
    const char* json;
    std::optional<int> pattern;
  };
  // All frames go to the same manager, with patterns cleared before each. Vib 4, 2 and 1 give 54,
  // 53 and 52. With vib 0, evt 20 gives 54 and evt 16 gives 51, while evt 4 and evt 1 give none.
  // Evt 7 with vib 3 gives 53, and evt 0 with vib 7 gives none.
  const std::vector<Case> cases = {
      {R"({"zuna_evt":4,"zuna_vib":4})", 54}, {R"({"zuna_evt":20,"zuna_vib":0})", 54},
      {R"({"zuna_evt":2,"zuna_vib":2})", 53}, {R"({"zuna_evt":1,"zuna_vib":1})", 52},
      {R"({"zuna_evt":16,"zuna_vib":0})", 51}, {R"({"zuna_evt":4,"zuna_vib":0})", std::nullopt},
      {R"({"zuna_evt":1,"zuna_vib":0})", std::nullopt}, {R"({"zuna_evt":7,"zuna_vib":3})", 53},
      {R"({"zuna_evt":0,"zuna_vib":7})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    patterns.clear();
    Send(c.json);
    if (c.pattern) {
      EXPECT_EQ(patterns, std::vector<KORA_NOTIFY_STATE>{static_cast<KORA_NOTIFY_STATE>(*c.pattern)});
    } else {
      EXPECT_TRUE(patterns.empty());
    }
  }
}

TEST_F(VehicleDataTest, TheCalibrationFlagFollowsFramesThatCarryBothEventKeys) {
  // zuna_calib true sets the board's flag.
  Send(R"({"zuna_evt":0,"zuna_vib":0,"zuna_calib":true})");
  EXPECT_TRUE(board->ZUNACalib.load());
  // Without "zuna_vib" nothing is read: no pattern, the flag untouched.
  Send(R"({"zuna_evt":4,"zuna_calib":false})");
  EXPECT_TRUE(patterns.empty());
  EXPECT_TRUE(board->ZUNACalib.load());
  // A frame with both event keys but no zuna_calib clears the flag again.
  Send(R"({"zuna_evt":0,"zuna_vib":0})");
  EXPECT_FALSE(board->ZUNACalib.load());
}

TEST_F(VehicleDataTest, BadFramesAndTextsAreSkippedUnanswered) {
  LogCapture log;
  // The first frame is never answered and answers are paced to 50 ms. After it and a one-second
  // advance, a good frame would be answered, so the empty results below come from the bad frames
  // alone.
  Send(R"({"zuna_evt":0,"zuna_vib":0})");  // the run's first frame
  clock.Advance(std::chrono::seconds(1));
  // The long claim arrives as 4 + 2 + 94 = 100 bytes. The last two frames pass the frame checks
  // and fail as JSON, which is why the parsing error is counted twice.
  const std::vector<std::string> bad = {
      Frame("XTEJ", 60000, std::string(94, 'x'), ""), Frame("XTEK", 2, "{}", "XTSJ"),
      Frame("XTEJ", 2, "{}", "XTSX"), CameraFrame("{\"zuna_evt\":4,"), CameraFrame("not json"),
  };
  for (const std::string& frame : bad) {
    std::vector<uint8_t> received(frame.begin(), frame.end());
    EXPECT_EQ(Manager().OnReceived(received.data(), received.size()), "");
  }
  EXPECT_TRUE(log.Contains("beyond the 100 bytes received"));
  EXPECT_TRUE(log.Contains(" DeviceEtx != KORA_ETX 4B455458 "));
  EXPECT_TRUE(log.Contains(" DeviceEtx != KORA_ETX 58535458 2 "));
  EXPECT_EQ(log.Count("json parsing error"), 2);
  EXPECT_TRUE(patterns.empty());
  // A good frame is still answered.
  EXPECT_NE(Send(R"({"zuna_evt":0,"zuna_vib":0})"), "");
}

TEST_F(VehicleDataTest, AnswersAtMostOnceIn50MsAndNeverTheFirstFrame) {
  // (ms after the run's first frame, answered)
  const std::vector<std::pair<int, bool>> frames = {{0, false},  {20, false}, {40, false}, {60, true},
                                                    {80, false}, {109, false}, {110, true}};
  // Pacing counts from the run's first frame even though that frame is not answered. So 60 ms
  // gives the first answer, 80 is only 20 ms after it, 109 is 49 ms after it, and 110 reaches 50
  // ms.
  int now = 0;
  for (const auto& [at, answered] : frames) {
    // The clock is advanced by the difference, so it stands exactly `at` ms past the first frame.
    clock.Advance(std::chrono::milliseconds(at - now));
    now = at;
    EXPECT_EQ(!Send(R"({"zuna_evt":0,"zuna_vib":0})").empty(), answered) << "frame at " << at << " ms";
  }
}

TEST_F(VehicleDataTest, TheAnswerCarriesTheSignalsTheSourceAndErrorsAllow) {
  struct Case {
    const char* name;
    int speedSource;
    int error;
    std::vector<std::string> keys;
  };
  // Speed source 1 sends only sig_speed, while source 0 sends the five vehicle signals. Error 8
  // drops sig_speed under source 1, and error 16 drops the vehicle signals under source 0 but not
  // under source 1. kora_error comes last and carries the error code.
  const std::vector<Case> cases = {
      {"speed source: speed only", 1, 0, {"sig_speed", "kora_error"}},
      {"speed source failed", 1, 8, {"kora_error"}},
      {"vehicle signals", 0, 0, {"sig_speed", "sig_rpm", "sig_left", "sig_right", "sig_brake", "kora_error"}},
      {"vehicle signals failed", 0, 16, {"kora_error"}},
      {"speed source ignores bit 16", 1, 16, {"sig_speed", "kora_error"}},
  };
  board->Speed.store(63);
  board->Rpm.store(2100);
  board->SetLeftTurnSignal(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source and error are read at each SendVehicleData call, so one manager answers every
    // case.
    conf->Speed.Signal = static_cast<uint8_t>(c.speedSource);
    board->SetErrorCode(c.error);
    json_object* answer = Manager().SendVehicleData();
    EXPECT_EQ(Keys(answer), c.keys);
    EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "kora_error")), c.error);
    // Only the vehicle-signals case has six keys. The rpm and left signal set before the loop show
    // up in it, with the right signal as 0.
    if (c.keys.size() == 6) {
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "sig_speed")), 63);
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "sig_rpm")), 2100);
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "sig_left")), 1);
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "sig_right")), 0);
    }
    json_object_put(answer);
  }
}

TEST_F(VehicleDataTest, TimeOncePerConnectionAndPositionWhileTheGpsIsValid) {
  conf->Speed.Signal = 1;
  board->SetErrorCode(0);
  clock.SetWall(1767225600 + 86400 * 40 + 3600 * 5 + 60 * 6 + 7);  // 2026-02-10 05:06:07 UTC
  const auto keysOf = [this] {
    json_object* answer = Manager().SendVehicleData();
    std::vector<std::string> keys = Keys(answer);
    if (json_object* year = json_object_object_get(answer, "time_year")) {
      // 126 and 1 stand for 2026 and February: years count from 1900 and months from 0, as in
      // struct tm.
      EXPECT_EQ(json_object_get_int(year), 126);
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "time_month")), 1);
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "time_day")), 10);
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "time_hour")), 5);
      EXPECT_EQ(json_object_get_int(json_object_object_get(answer, "time_sec")), 7);
    }
    json_object_put(answer);
    return keys;
  };
  // Without a valid GPS, neither the time nor the position is sent. The first answer with a valid
  // GPS adds the time fields and the position, later answers carry the position alone, and
  // DisConnect(true) makes the next answer carry the time again.
  EXPECT_EQ(keysOf(), (std::vector<std::string>{"sig_speed", "kora_error"}));
  board->GpsValid.store(true);
  board->SetLaLongitude(37.5, 127.25);
  const std::vector<std::string> first = {"sig_speed", "time_year", "time_month", "time_day", "time_hour",
                                          "time_min", "time_sec", "time_dst", "gps_latitude", "gps_longtitude",
                                          "kora_error"};
  EXPECT_EQ(keysOf(), first);
  EXPECT_EQ(keysOf(), (std::vector<std::string>{"sig_speed", "gps_latitude", "gps_longtitude", "kora_error"}));
  Manager().DisConnect(true);
  EXPECT_EQ(keysOf(), first);
}

TEST(ZunaRawQueueTest, KeepsTheNewest500AndSplitsLongInput) {
  LogCapture log;
  ZunaRawQueue queue("queue full");
  for (int i = 0; i < 502; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    queue.Push(&byte, 1);
  }
  // 501 may wait; the 502nd pushed out the oldest.
  EXPECT_EQ(queue.Size(), 501u);
  // The overflow is logged with the queue's message once, for the single record pushed out.
  EXPECT_EQ(log.Count("queue full"), 1);
  eth_raw_data record;
  ASSERT_EQ(queue.Pop(&record), 1);
  // Record 0 was pushed out, so the oldest record left holds byte 1.
  EXPECT_EQ(record.data[0], 1);
  queue.Clear();

  std::vector<uint8_t> input(2 * eth_raw_data::kCapacity + 5);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
  // Input of 2 × kCapacity + 5 bytes splits into two full records and one of 5. The zero and
  // negative lengths after it add nothing, and the bytes come back in order.
  queue.Push(input.data(), static_cast<long>(input.size()));
  queue.Push(input.data(), 0);
  queue.Push(input.data(), -4);
  std::vector<uint8_t> out;
  std::vector<size_t> lengths;
  while (queue.Pop(&record) == 1) {
    lengths.push_back(record.length);
    out.insert(out.end(), record.data, record.data + record.length);
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{eth_raw_data::kCapacity, eth_raw_data::kCapacity, 5}));
  EXPECT_EQ(out, input);
}

}  // namespace
