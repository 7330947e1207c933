// The VodIvo back-end: its JSON texts and position frame byte for byte,
// its status interval, and its sender against the simulated VodIvo server
// (sim/fleet/vodivo_server.py, an http.server on the loopback of the
// test's own network namespace) that parses every request as a web server
// does: events as a multipart POST and a data POST, URLs that are not
// alive, messages queued during a send, and a server that never answers
// (each POST ends at its bound, the next message goes out; Stop ends one).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/vidori_fms_manager.h"
#include "main/kora/fleet/vidori_manager.h"
#include "main/kora/fleet/vidori_send_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fleet_peer_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kListen[] = "127.0.0.1:8088";
constexpr char kImage[] = "/tmp/20240506160809.jpg";

void SetText(char* field, size_t size, const std::string& text) { std::snprintf(field, size, "%s", text.c_str()); }

class VidoriTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 7;
    const std::string base = std::string("http://") + kListen;
    SetText(conf->ETH.VODIVO_DATA_URI1, sizeof(conf->ETH.VODIVO_DATA_URI1), base + "/data1");
    SetText(conf->ETH.VODIVO_DATA_URI2, sizeof(conf->ETH.VODIVO_DATA_URI2), base + "/data2");
    SetText(conf->ETH.VODIVO_IMG_URI1, sizeof(conf->ETH.VODIVO_IMG_URI1), base + "/img1");
    SetText(conf->ETH.VODIVO_IMG_URI2, sizeof(conf->ETH.VODIVO_IMG_URI2), base + "/img2");
    SetText(conf->Miscellaneous.vidori_uuid, sizeof(conf->Miscellaneous.vidori_uuid), "box-0001");
  }
  void TearDown() override {
    VidoriManager::Destroy();
    VidoriSendManager::Destroy();
    VidoriFMSManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  std::string Image() const {
    std::string jpeg(1000, '\0');
    for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 11);
    return jpeg;
  }

  TestRoot root;
  FleetPeerProcess server{root, "vodivo_server.py"};
  RecordingNeighbours neighbours;
  LogCapture log;
  calib_conf* conf = nullptr;
};

TEST_F(VidoriTest, JsonTextsByteForByte) {
  VidoriManager vidori;
  SharedData* board = SharedManager::Board();
  board->SetLaLongitude(37.5, 127.25);
  board->GpsValid.store(true);
  EXPECT_EQ(vidori.BuildJson(VidoriManager::kCritical, kImage),
            "{\"data\": {    \"con\": [        {            \"event_datetime\": \"2024-05-06 16:08:09\",            "
            "\"event_loc_lat\": \"37.500000\",            \"event_loc_long\": \"127.250000\",            "
            "\"device_status\": \"\",            \"event_type\": \"critical\",            \"image_01\": "
            "\"http://127.0.0.1:8088/img1/20240506160809.jpg\"        }    ]}}");
  board->GpsValid.store(false);
  board->SetCameraCovered(true);
  const std::string status = vidori.BuildJson(VidoriManager::kStatus, nullptr);
  EXPECT_NE(status.find("\"event_loc_lat\": \"0.000000\",            \"event_loc_long\": \"0.000000\",            "
                        "\"device_status\": \"blind\",            \"event_type\": \"\",            \"image_01\": \"\""),
            std::string::npos)
      << status;
  board->SetCameraCovered(false);
  EXPECT_NE(vidori.BuildJson(VidoriManager::kStatus, nullptr).find("\"device_status\": \"normal\""), std::string::npos);
  TagFaceDetectResult absent{1, 1};
  board->SetFaceAbsence(absent);
  EXPECT_NE(vidori.BuildJson(VidoriManager::kStatus, nullptr).find("\"device_status\": \"absence\""), std::string::npos);
}

// The status a status message carries: the service's diagnosis word first
// (0x08 or 0x20 major, then 0x04 minor), then a covered camera, then an
// absent driver.
TEST_F(VidoriTest, DeviceStatusInItsOrder) {
  struct Case {
    uint32_t diagnosis;
    bool covered;
    bool absent;
    const char* status;
  };
  const Case cases[] = {
      {0, false, false, "normal"},   {0x08, false, false, "major"}, {0x20, false, false, "major"},
      {0x0C, true, true, "major"},   {0x04, false, false, "minor"}, {0x04, true, true, "minor"},
      {0x01, true, false, "blind"},  {0, true, true, "blind"},      {0, false, true, "absence"},
      {0x02, false, false, "normal"}, {0x10, false, false, "normal"},
  };
  ServiceFactory::Instance()->GetService();
  SharedData* board = SharedManager::Board();
  for (const Case& c : cases) {
    // A new service for each case: some diagnosis bits stay set once set.
    ServiceFactory::Destroy();
    RService* service = ServiceFactory::Instance()->GetService();
    ASSERT_NE(service, nullptr);
    service->SetDiagnosisFlag(0);
    if (c.diagnosis != 0) service->SetDiagnosisFlag(c.diagnosis);
    board->SetCameraCovered(c.covered);
    TagFaceDetectResult face{};
    face.absence = c.absent ? 1 : 0;
    board->SetFaceAbsence(face);
    VidoriManager vidori;
    const std::string json = vidori.BuildJson(VidoriManager::kStatus, nullptr);
    EXPECT_NE(json.find(std::string("\"device_status\": \"") + c.status + "\""), std::string::npos)
        << std::hex << c.diagnosis << " covered " << c.covered << " absent " << c.absent << ": " << json;
  }
  ServiceFactory::Destroy();
}

TEST_F(VidoriTest, IntervalsAndThePositionFrame) {
  const long expected[] = {180000, 300000, 600000, 1800000, 3600000, 300000, 300000, 300000};
  for (int index = 0; index < 8; ++index) EXPECT_EQ(VidoriManager::Interval(index).count(), expected[index]) << index;
  std::tm local{};
  local.tm_year = 124;
  local.tm_mon = 4;
  local.tm_mday = 6;
  local.tm_hour = 16;
  local.tm_min = 8;
  local.tm_sec = 9;
  const auto frame = VidoriFMSManager::PositionFrame(3, 60, local, 37.5, 127.25);
  const VidoriFMSManager::Frame golden = {0x5B, 0x79, 0x31, 0x19, 0x03, 0x3C, 0xE8, 0x07, 0x05, 0x06, 0x10,
                                          0x08, 0x09, 0xD8, 0xB8, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB4,
                                          0x6A, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1D, 0x5F};
  EXPECT_EQ(frame, golden);
  const auto noFix = VidoriFMSManager::PositionFrame(1, 60, local, 37.5, 127.25);
  EXPECT_EQ(noFix[5], 0);
  for (size_t i = 13; i < 29; ++i) EXPECT_EQ(noFix[i], 0) << i;
  uint8_t sum = 0;
  for (size_t i = 1; i <= 29; ++i) sum = static_cast<uint8_t>(sum + noFix[i]);
  EXPECT_EQ(sum, 0);
}

// A drowsiness event: the image as a multipart POST to IMG_URI1 (the name
// without "/tmp/"), then the JSON to DATA_URI1 with the device's headers;
// the image is gone. Yawning goes to the second pair as "ZARO".
TEST_F(VidoriTest, AnEventGoesAsImageThenJson) {
  ASSERT_TRUE(server.Start({"--listen", kListen})) << server.Output();
  const std::string jpeg = Image();
  struct Case {
    int kind;
    const char* image;
    const char* data;
  } cases[] = {
      {VidoriManager::kCritical, "/img1, fileName 20240506160809.jpg",
       "/data1, Content-Type text/plain; charset=UTF-8, x-uuid box-0001, x-commandtype 81, x-model DEDA, event "
       "critical, datetime 2024-05-06 16:08:09"},
      {VidoriManager::kMajor, "/img2, fileName 20240506160809.jpg",
       "/data2, Content-Type text/plain; charset=UTF-8, x-uuid box-0001, x-commandtype 81, x-model ZARO, event major"},
  };
  VidoriManager vidori;
  VidoriSendManager* sender = VidoriSendManager::Instance();
  int request = 0;
  for (const Case& c : cases) {
    root.WriteFile(kImage, jpeg);
    vidori.MakeMsg(c.kind, kImage);
    EXPECT_EQ(sender->sendMessage(), 1);
    ++request;
    EXPECT_EQ(server.Count("multipart POST " + std::to_string(request) + " " + c.image + ", imageFile " +
                           "20240506160809.jpg 1000 bytes"),
              1)
        << server.Log();
    EXPECT_EQ(ReadHostFile(root.Path("/.board/fleet/image-" + std::string(request < 10 ? "00" : "0") +
                                     std::to_string(request) + ".jpg")),
              jpeg);
    ++request;
    EXPECT_EQ(server.Count("data POST " + std::to_string(request) + " " + c.data), 1) << server.Log();
    EXPECT_FALSE(root.Exists(kImage));
  }
}

// HEAD 404: the message is dropped with its image; 405 counts as alive.
TEST_F(VidoriTest, ADataUrlThatIsNotAliveDropsTheMessage) {
  for (int code : {404, 405}) {
    FleetPeerProcess one(root, "vodivo_server.py");
    ASSERT_TRUE(one.Start({"--listen", kListen, "--head-code", std::to_string(code)})) << one.Output();
    root.WriteFile(kImage, Image());
    VidoriManager vidori;
    vidori.MakeMsg(VidoriManager::kCritical, kImage);
    EXPECT_EQ(VidoriSendManager::Instance()->sendMessage(), code == 405 ? 1 : 0) << code;
    EXPECT_EQ(one.Count("HEAD /data1, answered " + std::to_string(code)), 1) << one.Log();
    EXPECT_EQ(one.Count("POST"), code == 405 ? 2 : 0) << one.Log();
    EXPECT_FALSE(root.Exists(kImage));
    one.Kill();
    VidoriSendManager::Destroy();
  }
  EXPECT_TRUE(log.Contains("data_server_url Data URL Fail http://127.0.0.1:8088/data1"));
}

// Three messages queued while one is being sent all go out on one wake-up.
TEST_F(VidoriTest, MessagesQueuedDuringASendAllGoOut) {
  ASSERT_TRUE(server.Start({"--listen", kListen})) << server.Output();
  VidoriManager vidori;
  VidoriSendManager* sender = VidoriSendManager::Instance();
  ASSERT_EQ(sender->Start(0, 0), 0);
  for (int i = 0; i < 4; ++i) vidori.MakeMsg(VidoriManager::kStatus, nullptr);
  sender->sendNotify();
  EXPECT_TRUE(server.WaitForLog("data POST", 4)) << server.Log();
  EXPECT_TRUE(WaitUntil([&] { return sender->queued() == 0; }));
}

// A server that takes a POST and never answers: Stop ends the transfer and
// the thread.
TEST_F(VidoriTest, StopEndsAPostThatIsNeverAnswered) {
  ASSERT_TRUE(server.Start({"--listen", kListen, "--stall"})) << server.Output();
  VidoriManager vidori;
  VidoriSendManager* sender = VidoriSendManager::Instance();
  ASSERT_EQ(sender->Start(0, 0), 0);
  vidori.MakeMsg(VidoriManager::kStatus, nullptr);
  sender->sendNotify();
  ASSERT_TRUE(server.WaitForLog("POST 1 stalled")) << server.Log();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    sender->Stop();
    stopped.store(true);
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_TRUE(log.Contains("curl_easy_perform() failed"));
}

// A server that takes every POST and never answers: each POST ends at the
// bound of its whole exchange (short here, and the slow-transfer limit out
// of its way), the event's image is removed after its try, and the message
// queued behind it goes out.
TEST_F(VidoriTest, APostThatIsNeverAnsweredEndsAtItsBoundAndTheNextGoesOut) {
  ASSERT_TRUE(server.Start({"--listen", kListen, "--stall"})) << server.Output();
  VidoriManager vidori;
  VidoriSendManager* sender = VidoriSendManager::Instance();
  CurlLimits limits = VidoriSendManager::DefaultLimits();
  limits.exchange = std::chrono::milliseconds(500);
  limits.lowSpeedTime = std::chrono::hours(1);
  sender->SetLimits(limits);
  root.WriteFile(kImage, Image());
  vidori.MakeMsg(VidoriManager::kCritical, kImage);
  vidori.MakeMsg(VidoriManager::kStatus, nullptr);
  ASSERT_EQ(sender->Start(0, 0), 0);
  sender->sendNotify();
  // The event's image and JSON, then the status message.
  EXPECT_TRUE(server.WaitForLog("POST 3 stalled")) << server.Log();
  EXPECT_TRUE(WaitUntil([&] { return sender->queued() == 0 && !root.Exists(kImage); }));
  EXPECT_EQ(server.Count("multipart POST 1 /img1"), 1) << server.Log();
  EXPECT_EQ(server.Count("data POST 3 /data1"), 1) << server.Log();
  EXPECT_TRUE(log.WaitFor("curl_easy_perform() failed: Timeout was reached")) << log.Text();
}

// The status message at the interval of "vidori_send_time" (driven clock),
// or at once on statusNotify with Ethernet up; no snapshot without it.
TEST_F(VidoriTest, StatusMessagesAtTheIntervalOrOnRequest) {
  conf->Miscellaneous.vidori_send_time = 0;
  FakeClock clock;
  ASSERT_TRUE(VidoriManager::Adopt(new VidoriManager(clock)));
  VidoriManager* vidori = VidoriManager::Instance();
  ASSERT_EQ(vidori->Start(0, 0), 0);
  ASSERT_TRUE(WaitUntil([] { return VidoriSendManager::Peek() != nullptr; }));
  clock.Advance(std::chrono::seconds(179));
  usleep(300 * 1000);  // nothing must happen
  EXPECT_EQ(log.Count("input MSG"), 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(log.WaitFor("input MSG"));
  EXPECT_EQ(vidori->statusNotify(), 0);  // no Ethernet
  vidori->makeSnapshot(0);
  EXPECT_TRUE(log.Contains("Check NetWork 0"));
  neighbours.SetEthConnect(true);
  EXPECT_EQ(vidori->statusNotify(), 1);
  EXPECT_TRUE(WaitUntil([&] { return log.Count("input MSG") == 2; }));
  // No frame of the algorithm: said, nothing written or queued.
  vidori->makeSnapshot(0);
  EXPECT_TRUE(log.Contains("No buf Snapshot /tmp/"));
  EXPECT_EQ(log.Count("input MSG"), 2);
}

}  // namespace
