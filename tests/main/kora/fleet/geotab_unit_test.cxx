// The Geotab back-end against the simulated unit (sim/fleet/geotab_unit.py,
// FleetPeerProcess), which checks every frame of the box, acknowledges its
// MIME blocks and puts its messages together; the clock through the
// simulated executor. Acknowledgement waits and idle transfers run on a
// driven clock; the reboot a configuration asks for is recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <unistd.h>

#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/fleet/geotab_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fleet_peer_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

constexpr char kDrowsinessFile[] = "/tmp/event_image_drowsiness.jpg";

// Records the other calls, but hands the Geotab route's bytes to the back-end.
class GeotabNeighbours : public RecordingNeighbours {
 public:
  int GeotabManagerOnReadSerial(const char* data, unsigned len) override {
    return Neighbours::GeotabManagerOnReadSerial(data, len);
  }
};

std::string Quoted(const std::string& text) { return nlohmann::json(text).dump(); }

class GeotabUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->Miscellaneous.FMSFormat = 3;
    conf->Miscellaneous.FMSBaudrate = 4;
    conf->Miscellaneous.Snapshot_option = 0;
    conf->DSM.Drowsiness.Enable = 1;
    conf->ETH.FMS = false;
  }
  void TearDown() override {
    GeotabManager::Destroy();
    FMSManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  void StartGeotab(const std::vector<std::string>& unitOptions) {
    std::vector<std::string> options = {"--control"};
    options.insert(options.end(), unitOptions.begin(), unitOptions.end());
    ASSERT_TRUE(unit.Start(options)) << unit.Output();
    ASSERT_TRUE(GeotabManager::Adopt(new GeotabManager(clock, [this] {
      rebootAt.store(clock.SteadySeconds());
      reboots.fetch_add(1);
    })));
    ASSERT_EQ(GeotabManager::Instance()->Start(0, 0), 0);
  }
  void WaitForHandshake() {
    ASSERT_TRUE(unit.WaitForLog("Geotab handshake confirmed, check ok")) << unit.Log();
    ASSERT_TRUE(WaitUntil([] { return GeotabManager::Instance()->handshake(); }));
  }
  // Sends a request and waits for the box's ack text.
  void ExpectAck(const std::string& entry, const std::string& ack) {
    const int before = unit.Count("Geotab ack " + ack);
    ASSERT_TRUE(unit.Send(entry));
    EXPECT_TRUE(unit.WaitForLog("Geotab ack " + ack, before + 1)) << entry << "\n" << unit.Log();
  }

  FakeClock clock;
  TestRoot root;
  FleetPeerProcess unit{root, "geotab_unit.py"};
  GeotabNeighbours neighbours;
  LogCapture log;
  calib_conf* conf = nullptr;
  std::atomic<int> reboots{0};
  std::atomic<long long> rebootAt{0};
};

// Without the unit's handshake only the sync byte goes out.
TEST_F(GeotabUnitTest, OnlyTheSyncByteBeforeTheHandshake) {
  StartGeotab({"--no-handshake"});
  ASSERT_TRUE(unit.WaitForLog("Geotab sync 2")) << unit.Log();
  EXPECT_EQ(unit.Count("Geotab heartbeat"), 0);
  EXPECT_EQ(unit.Count(" off, check"), 0);
  EXPECT_FALSE(GeotabManager::Instance()->handshake());
}

// After the handshake: all eight conditions once, then only changes; a
// heartbeat every tenth cycle.
TEST_F(GeotabUnitTest, EightControlFramesThenChangesAndHeartbeats) {
  StartGeotab({});
  WaitForHandshake();
  ASSERT_TRUE(unit.WaitForLog("Geotab heartbeat, check ok", 2)) << unit.Log();
  EXPECT_EQ(unit.Count(" off, check ok"), 8) << unit.Log();
  for (const char* name : {"drowsiness", "distraction", "yawning", "phone", "smoking", "device error",
                           "camera covered", "driver not listed"}) {
    EXPECT_EQ(unit.Count(std::string("Geotab ") + name + " off"), 1) << name;
  }
  SharedManager::Board()->SetPfid(0x20);
  ASSERT_TRUE(unit.WaitForLog("Geotab drowsiness on, check ok")) << unit.Log();
  SharedManager::Board()->SetCameraCovered(true);
  ASSERT_TRUE(unit.WaitForLog("Geotab camera covered on, check ok")) << unit.Log();
  SharedManager::Board()->SetPfid(0);
  ASSERT_TRUE(unit.WaitForLog("Geotab drowsiness off", 2)) << unit.Log();
  EXPECT_EQ(unit.Count("Geotab drowsiness on"), 1);
  EXPECT_EQ(unit.Count("check BAD"), 0) << unit.Log();
}

// Requests and their answers byte for byte (one CRC text has a single
// backslash, the others two).
TEST_F(GeotabUnitTest, RequestsAreAnswered) {
  StartGeotab({});
  WaitForHandshake();
  const std::string request = R"({"send": "request", "body": )";
  ExpectAck(R"({"send": "ping"})", R"({"api":"success","mime":"text\\request","reason":"pong"})");
  ExpectAck(request + Quoted(R"({"api":"nope"})") + "}", R"({"api":"error","mime":"text\\request","reason":"unknown API"})");
  ExpectAck(request + Quoted(R"({"other":1})") + "}", R"({"api":"error","mime":"text\\request","reason":"unknown API"})");
  ExpectAck(request + Quoted(R"({"api":7})") + "}", R"({"api":"error","mime":"text\\request","reason":"unknown API"})");
  ExpectAck(request + Quoted("hello") + "}", R"({"api":"error","mime":"text\\request","reason":"invalid data"})");
  ExpectAck(R"({"send": "ping", "corrupt": true})", R"({"api":"error","mime":"text\request","reason":"CRC error"})");
  EXPECT_TRUE(log.Contains("Recv Ping"));
  EXPECT_EQ(unit.Count("check BAD"), 0) << unit.Log();
}

// "getconfig": the settings text in blocks, one per BIN ack; the unit's
// copy is GetGeotabConfig's text.
TEST_F(GeotabUnitTest, GetconfigSendsTheSettingsText) {
  StartGeotab({});
  WaitForHandshake();
  ASSERT_TRUE(unit.Send(R"({"send": "getconfig"})"));
  ASSERT_TRUE(unit.WaitForLog("Geotab configuration, ")) << unit.Log();
  std::vector<char> text(ConfigManager::kGeotabBufferSize, '\0');
  ConfigManager::Instance()->GetGeotabConfig(text.data(), text.size());
  EXPECT_EQ(ReadHostFile(root.Path("/.board/fleet/config-001.json")), std::string(text.data()));
  EXPECT_GT(unit.Count("Geotab MIME text/config block"), 2);
  EXPECT_EQ(unit.Count("in blocks of 233, 249"), 1) << unit.Log();
  EXPECT_TRUE(WaitUntil([] { return GeotabManager::Instance()->configState() == GeotabManager::kNoTransfer; }));
}

// A new configuration in blocks is saved and reboots the box 1 s later;
// totals of 0 and 5000 and a first block cut short are refused and change
// nothing.
TEST_F(GeotabUnitTest, AConfigurationIsSavedThenRebootsOrIsRefused) {
  StartGeotab({});
  WaitForHandshake();
  std::vector<char> text(ConfigManager::kGeotabBufferSize, '\0');
  ConfigManager::Instance()->GetGeotabConfig(text.data(), text.size());
  nlohmann::ordered_json current = nlohmann::ordered_json::parse(text.data());
  nlohmann::ordered_json update;
  update["DSM"] = current["DSM"];
  const uint8_t before = conf->DSM.SoundLevel;
  const uint8_t wanted = before == 2 ? 3 : 2;
  update["DSM"]["SoundLevel"] = wanted;
  const std::string config = update.dump();
  ASSERT_GT(config.size(), 233u + 249u);

  const uint8_t refusedLevel = wanted == 2 ? 1 : 4;
  nlohmann::ordered_json refusedUpdate = update;
  refusedUpdate["DSM"]["SoundLevel"] = refusedLevel;
  const std::string refusedText = refusedUpdate.dump();
  const std::string invalid = R"({"api":"error","mime":"textconfig","reason":"invaild data"})";
  for (const char* bound : {R"("total": 0)", R"("total": 5000)"}) {
    ExpectAck(R"({"send": "config", "text": )" + Quoted(refusedText) + ", " + bound + "}", invalid);
  }
  ASSERT_TRUE(unit.Send(R"({"send": "config", "text": )" + Quoted(refusedText) + R"(, "first": 10})"));
  ASSERT_TRUE(log.WaitFor("MIME block shorter than its head"));
  EXPECT_EQ(conf->DSM.SoundLevel, before);
  EXPECT_EQ(reboots.load(), 0);

  const long long sent = clock.SteadySeconds();
  ASSERT_TRUE(unit.Send(R"({"send": "config", "text": )" + Quoted(config) + "}"));
  ASSERT_TRUE(WaitUntil([&] { return reboots.load() == 1; })) << unit.Log();
  EXPECT_EQ(conf->DSM.SoundLevel, wanted);
  EXPECT_GE(rebootAt.load() - sent, 1);
  EXPECT_GE(unit.Count("Geotab block ack from the box, check ok"), 3);
}

// A transfer that stops half way is dropped after 20 s (driven): the box
// sends snapshots again.
TEST_F(GeotabUnitTest, AnIdleConfigurationTransferIsDropped) {
  StartGeotab({});
  WaitForHandshake();
  ASSERT_TRUE(unit.Send(R"({"send": "config", "text": )" + Quoted(std::string(300, ' ')) + R"(, "total": 1000})"));
  ASSERT_TRUE(unit.WaitForLog("Geotab block ack from the box", 2)) << unit.Log();
  EXPECT_EQ(GeotabManager::Instance()->configState(), GeotabManager::kConfigReceiving);
  clock.Advance(std::chrono::seconds(21));
  ASSERT_TRUE(unit.WaitForLog(R"(Geotab ack {"api":"error","mime":"textconfig","reason":"time out"})")) << unit.Log();
  // The box ends the transfer right after it told the unit.
  EXPECT_TRUE(WaitUntil([] { return GeotabManager::Instance()->configState() == GeotabManager::kNoTransfer; }))
      << GeotabManager::Instance()->configState();
}

// A snapshot: the header, then the JPEG in acknowledged blocks (1000 bytes:
// 234, 249, 249, 249, 19); the unit's copy is the file, which is gone.
TEST_F(GeotabUnitTest, ASnapshotGoesInAcknowledgedBlocks) {
  std::string jpeg(1000, '\0');
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
  root.WriteFile(kDrowsinessFile, jpeg);
  FMSManager::Instance()->Snapshot(SNAPSHOT_DROWSINESS, true);
  StartGeotab({});
  WaitForHandshake();
  ASSERT_TRUE(unit.WaitForLog("in blocks of 234, 249, 249, 249, 19, saved snapshot-001.jpg")) << unit.Log();
  EXPECT_EQ(unit.Count("Geotab snapshot header VEX1, event 0x8921"), 1) << unit.Log();
  EXPECT_EQ(ReadHostFile(root.Path("/.board/fleet/snapshot-001.jpg")), jpeg);
  EXPECT_FALSE(root.Exists(kDrowsinessFile));
  EXPECT_TRUE(WaitUntil([] { return !FMSManager::Instance()->GetSnapShot(); }));
}

// A unit that acknowledges nothing: the snapshot ends after the driven
// 20 s with a time-out text; a ping is answered meanwhile.
TEST_F(GeotabUnitTest, ASilentUnitEndsTheSnapshotAndPingsAreAnswered) {
  root.WriteFile(kDrowsinessFile, std::string(600, 's'));
  FMSManager::Instance()->Snapshot(SNAPSHOT_DROWSINESS, true);
  StartGeotab({"--silent"});
  WaitForHandshake();
  ASSERT_TRUE(unit.WaitForLog("Geotab MIME image/jpeg block 0")) << unit.Log();
  ExpectAck(R"({"send": "ping"})", R"({"api":"success","mime":"text\\request","reason":"pong"})");
  EXPECT_FALSE(log.Contains("snapshot acknowledge failed"));
  clock.Advance(std::chrono::seconds(21));
  ASSERT_TRUE(unit.WaitForLog(R"(Geotab ack {"api":"error","mime":"imagejpeg","reason":"time out"})")) << unit.Log();
  EXPECT_TRUE(log.Contains("### GEOTAB ACK Timeout ###"));
  EXPECT_EQ(unit.Count("Geotab MIME image/jpeg block 1"), 0);
  EXPECT_FALSE(root.Exists(kDrowsinessFile));
}

class GeotabDeviceTest : public GeotabUnitTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(executor.Start()) << executor.Output();
    GeotabUnitTest::SetUp();
  }
  int Dates() const {
    const std::string all = executor.Log();
    int count = 0;
    for (size_t at = all.find("tool date -u"); at != std::string::npos; at = all.find("tool date -u", at + 1)) ++count;
    return count;
  }
  void SendDevice(long long offset, int speed, int flags, bool corrupt = false) {
    const std::string entry = R"({"send": "device", "time": )" + std::to_string(kWall + offset) +
                              R"(, "lat": 37.5, "lon": 127.25, "speed": )" + std::to_string(speed) +
                              R"(, "rpm": 1500, "flags": )" + std::to_string(flags) +
                              (corrupt ? R"(, "corrupt": true})" : "}");
    const int sent = unit.Count("sent Geotab device data");
    ASSERT_TRUE(unit.Send(entry));
    ASSERT_TRUE(unit.WaitForLog("sent Geotab device data", sent + 1));
  }
  // A ping after the frame: once its answer is back, the frame was handled.
  void Settle() { ExpectAck(R"({"send": "ping"})", R"({"api":"success","mime":"text\\request","reason":"pong"})"); }

  static constexpr long long kWall = 1767225600;  // the fake clock's wall time
  ExecutorProcess executor{root};
};

// Position, speed and engine speed by their flags; the clock set once per
// start, and only 5 s off or more; a bad check applies nothing.
TEST_F(GeotabDeviceTest, DeviceDataSetsTheBoardAndTheClockOnce) {
  StartGeotab({});
  WaitForHandshake();
  SharedData* board = SharedManager::Board();
  SendDevice(0, 77, 0x19, true);
  Settle();
  EXPECT_TRUE(log.Contains("CRC Error !!"));
  EXPECT_NE(board->GetSpeed(), 77u);

  SendDevice(4, 60, 0x19);
  Settle();
  EXPECT_EQ(board->GetSpeed(), 60u);
  EXPECT_EQ(board->GetRpm(), 1500u);
  EXPECT_EQ(board->GetUseGeotap(), 0x19);
  double lat = 0, lon = 0;
  board->GetLaLongitude(lat, lon);
  EXPECT_NEAR(lat, 37.5, 1e-6);
  EXPECT_NEAR(lon, 127.25, 1e-6);
  EXPECT_EQ(Dates(), 0);

  SendDevice(5, 61, 0x08);
  Settle();
  EXPECT_EQ(board->GetSpeed(), 60u);  // bit 4 clear: speed kept
  EXPECT_TRUE(WaitUntil([&] { return Dates() == 1; })) << executor.Log();
  EXPECT_NE(executor.Log().find("tool date -u 2026.01.01-00:00:05"), std::string::npos) << executor.Log();
  SendDevice(30, 62, 0x08);
  Settle();
  EXPECT_EQ(Dates(), 1);
}

}  // namespace
