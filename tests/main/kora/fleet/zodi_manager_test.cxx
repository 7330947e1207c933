// The ZodiTech back-end: packet texts from fixed clock and board values
// (checked by the simulated server's own splitter), events and driver
// changes turned into queued packets, the 30 s status on a driven cycle
// count, and sending against the simulated server (sim/fleet/zodi_server.py)
// and a real FTP server (pyftpdlib) on the loopback: replies of every shape,
// silence ended on the driven clock, the event's clip cut and uploaded, and
// Stop ending a wait or a stalled upload at once.
#include "main/kora/fleet/zodi_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/fixed_rate_schedule.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/zodi_packet_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/main/kora/fleet/ftp_peer.h"
#include "tests/main/kora/fleet/zodi_server_peer.h"
#include "tests/main/kora/fleet/zodi_test_tools.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/thread_names.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::seconds;

// 2026-01-01 12:00:00 UTC.
constexpr long long kNoon = 1767268800;
// The default board's serial "25030c41074b520119": bytes 1, 2, 7, 8.
constexpr char kTerminal[] = "03120125";

class ZodiManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    zodi_test::MakeQueueFiles(root);
    // Answers the card's size query of the first queue access.
    ASSERT_TRUE(executor.Start());
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
    conf = ConfigManager::Instance()->GetCalibConf();
    conf->ETH.FMS = true;
    conf->Miscellaneous.FMSFormat = 4;
    conf->Miscellaneous.Snapshot_option = 1;
  }
  void TearDown() override {
    manager.reset();
    ZodiPacketManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  ZodiManager& Manager() {
    if (manager == nullptr) {
      manager = std::make_unique<ZodiManager>(clock);
      manager->LoadOptions();
    }
    return *manager;
  }
  std::vector<std::string> Queued() const {
    return zodi_test::ReadQueue(root.Path(ZodiPacketManager::kNewQueue))["packets"].get<std::vector<std::string>>();
  }
  std::vector<nlohmann::json> QueuedFields() const {
    std::vector<nlohmann::json> fields;
    for (const std::string& packet : Queued()) fields.push_back(zodi_test::SplitPacket(packet));
    return fields;
  }
  void SetName(const std::string& name) {
    unsigned char bytes[SharedData::kNameSize] = {};
    std::memcpy(bytes, name.data(), std::min(name.size(), sizeof(bytes)));
    board->SetCurrentFaceName(bytes, static_cast<int>(sizeof(bytes)));
  }

  TestRoot root;
  ExecutorProcess executor{root};
  RecordingNeighbours neighbours;
  FakeClock clock{kNoon};
  SharedData* board = nullptr;
  calib_conf* conf = nullptr;
  std::unique_ptr<ZodiManager> manager;
};

TEST(ZodiPacketTextTest, TerminalIdTakesTheLastTwoDigitsOfEachByte) {
  struct Case {
    unsigned char serial[9];
    const char* id;
  };
  const Case cases[] = {
      {{0x25, 3, 12, 0, 0, 0, 0, 1, 25}, "03120125"},
      {{0x25, 3, 112, 0, 0, 0, 0, 1, 25}, "03120125"},
      {{0, 255, 0, 0, 0, 0, 0, 99, 100}, "55009900"},
  };
  for (const Case& c : cases) {
    char id[9];
    ZodiManager::FormatTerminalId(c.serial, id);
    EXPECT_STREQ(c.id, id);
  }
}

TEST_F(ZodiManagerTest, StatusPacketsCarryTheBoardsValues) {
  struct Case {
    double latitude, longitude;
    int satellites;
    unsigned speed;
    double course;
    const char *lat, *lon, *speedText, *courseText, *satText;
  };
  const Case cases[] = {
      {37.5, 127.25, 3, 62, 181.7, "N3730.0000", "E12715.0000", "062", "181", "03"},
      {0, 0, 0, 0, 0, "N0.0000", "E0.0000", "000", "000", "00"},
      {-33.5, -70.25, 11, 105, 359.9, "S3330.0000", "W7015.0000", "105", "359", "11"},
      {1.5, 7.25, 4, 5, 9, "N130.0000", "E715.0000", "005", "009", "04"},
  };
  for (const Case& c : cases) {
    board->SetLaLongitude(c.latitude, c.longitude);
    board->SetSatellites(c.satellites);
    board->SetSpeed(c.speed);
    board->GpsAux.store(c.course);
    const int length = Manager().mkTxPkt(ZodiManager::kStatus);
    const std::string text = Manager().txbuf();
    EXPECT_EQ(static_cast<size_t>(length), text.size());
    const nlohmann::json fields = zodi_test::SplitPacket(text);
    ASSERT_FALSE(fields.contains("error")) << fields.dump();
    EXPECT_EQ(kTerminal, fields["terminal"]);
    EXPECT_EQ("20260101", fields["date"]);
    EXPECT_EQ("120000", fields["time"]);
    EXPECT_EQ(c.lat, fields["latitude"]);
    EXPECT_EQ(c.lon, fields["longitude"]);
    EXPECT_EQ(c.speedText, fields["speed"]);
    EXPECT_EQ(c.courseText, fields["course"]);
    EXPECT_EQ(c.satText, fields["satellites"]);
    EXPECT_EQ("0", fields["resend"]);
    EXPECT_EQ("", fields["event"]);
  }
}

TEST_F(ZodiManagerTest, EventsBecomeEventPacketsByTheirEnables) {
  struct Case {
    std::vector<const char*> codes;  // recorder tags in order
    bool CalibMiscellaneous::*enable;
    const char* sent;  // nullptr: no event packet
  };
  const std::vector<Case> cases = {
      {{"DRO"}, &CalibMiscellaneous::Snapshot, "DMSFD"},
      {{"DIS"}, &CalibMiscellaneous::Snapshot_distraction, "DMSDD"},
      {{"PHO"}, &CalibMiscellaneous::Snapshot_phone, "DMSDCU"},
      {{"SMO"}, &CalibMiscellaneous::Snapshot_smoking, "DMSDS"},
      {{"YAW"}, &CalibMiscellaneous::Snapshot_yawn, "DMSYAW"},
      {{"DRO"}, &CalibMiscellaneous::Snapshot_yawn, nullptr},
      {{"DRO", "YAW"}, &CalibMiscellaneous::Snapshot_yawn, "DMSYAW"},
  };
  for (const Case& c : cases) {
    zodi_test::MakeQueueFiles(root);
    for (bool CalibMiscellaneous::*flag :
         {&CalibMiscellaneous::Snapshot, &CalibMiscellaneous::Snapshot_distraction, &CalibMiscellaneous::Snapshot_phone,
          &CalibMiscellaneous::Snapshot_smoking, &CalibMiscellaneous::Snapshot_yawn}) {
      conf->Miscellaneous.*flag = flag == c.enable;
    }
    manager.reset();
    clock.SetWall(kNoon);
    for (const char* code : c.codes) Manager().setDsmEvent(code);
    Manager().setVideoCompleted();
    Manager().Cycle();
    const std::vector<nlohmann::json> fields = QueuedFields();
    ASSERT_EQ(1u, fields.size()) << c.codes[0];
    if (c.sent == nullptr) {
      EXPECT_EQ("status", fields[0]["type"]) << c.codes[0];
      continue;
    }
    EXPECT_EQ("event", fields[0]["type"]) << fields[0].dump();
    EXPECT_EQ(c.sent, fields[0]["code"]);
    EXPECT_EQ(std::string(kTerminal) + "-20260101-120000-1.mp4", fields[0]["clip"]);
  }
}

TEST_F(ZodiManagerTest, TheEventTimeIsTheClipsStartNotThePacketsTime) {
  conf->Miscellaneous.Snapshot = true;
  Manager().setDsmEvent("DRO");
  clock.Advance(seconds(35));  // the clip closes later
  Manager().setVideoCompleted();
  Manager().Cycle();
  const std::vector<nlohmann::json> fields = QueuedFields();
  ASSERT_EQ(1u, fields.size());
  EXPECT_EQ("120000", fields[0]["time"]);
}

TEST_F(ZodiManagerTest, WithoutClipModeNoEventPacketIsBuilt) {
  conf->Miscellaneous.Snapshot_option = 0;
  conf->Miscellaneous.Snapshot = true;
  Manager().setDsmEvent("DRO");
  Manager().setVideoCompleted();
  for (int i = 0; i < 3; ++i) Manager().Cycle();
  SetName("ALICE");
  Manager().Cycle();
  const std::vector<nlohmann::json> fields = QueuedFields();
  ASSERT_EQ(2u, fields.size());
  EXPECT_EQ("status", fields[0]["type"]);
  EXPECT_EQ("driver", fields[1]["type"]);
}

TEST_F(ZodiManagerTest, OnlyARealChangeOfDriverIsReported) {
  const std::vector<std::string> names = {"Checking", "Not listed", "", "ALICE", "ALICE", "Checking", "BOB"};
  for (const std::string& name : names) {
    SetName(name);
    Manager().Cycle();
  }
  // Absent: no packet even for a new name.
  TagFaceDetectResult absent{};
  absent.absence = 1;
  board->SetFaceAbsence(absent);
  SetName("CAROL");
  Manager().Cycle();
  std::vector<std::string> drivers;
  for (const nlohmann::json& fields : QueuedFields()) {
    if (fields["type"] == "driver") drivers.push_back(fields["driver"]);
  }
  EXPECT_THAT(drivers, ::testing::ElementsAre("ALICE", "BOB"));
}

TEST_F(ZodiManagerTest, ALongOrOddDriverNameNeverBreaksThePacket) {
  SetName("ABCDEFGHIJKLMNOPQRST");  // 20 bytes, no terminator on the board
  Manager().Cycle();
  SetName("EVE#,$@X");
  Manager().Cycle();
  std::vector<std::string> drivers;
  for (const nlohmann::json& fields : QueuedFields()) {
    ASSERT_FALSE(fields.contains("error")) << fields.dump();
    if (fields["type"] == "driver") drivers.push_back(fields["driver"]);
  }
  EXPECT_THAT(drivers, ::testing::ElementsAre("ABCDEFGHIJKLMNOPQRST", "EVE____X"));
}

TEST_F(ZodiManagerTest, StatusOnTheFirstCountedCycleThenEvery300) {
  for (int i = 0; i < 601; ++i) Manager().Cycle();
  EXPECT_EQ(3u, Queued().size());
  // Cycles that do not count: "FMS" off or the storage not checked.
  zodi_test::MakeQueueFiles(root);
  manager.reset();
  conf->ETH.FMS = false;
  for (int i = 0; i < 301; ++i) Manager().Cycle();
  conf->ETH.FMS = true;
  neighbours.SetCheckStorage(0);
  for (int i = 0; i < 301; ++i) Manager().Cycle();
  EXPECT_TRUE(Queued().empty());
  neighbours.SetCheckStorage(1);
  Manager().Cycle();
  EXPECT_EQ(1u, Queued().size());
}

// The thread's cycles on the schedule it keeps, each cycle taking no time
// but the first, which makes the first status packet and is then held for
// `held` (its packet is the queue's first: the queue reads the card's size,
// seconds through a busy card's command). How long after the first status
// packet the next one is made.
std::chrono::milliseconds NextStatusAfterAHeldFirstCycle(std::chrono::milliseconds held) {
  const Clock::SteadyTime start{std::chrono::seconds(1000)};
  FixedRateSchedule cycles(std::chrono::milliseconds(ZodiManager::kCycleMs), ZodiManager::kCycleCatchUp, start);
  const Clock::SteadyTime firstStatus = cycles.Due();
  Clock::SteadyTime now = firstStatus + held;
  cycles.Advance(now);
  for (int cycle = 1; cycle < ZodiManager::kStatusCycles; ++cycle) {
    now = std::max(now, cycles.Due());
    cycles.Advance(now);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now, cycles.Due()) - firstStatus);
}

TEST(ZodiStatusScheduleTest, ACycleHeldUpToAStatusPeriodIsMadeUpFor) {
  // A loaded board held the first cycle 4.8 s: the next status packet's
  // stamp came 35 s after the first's.
  for (int heldMs : {0, 4800, 29000}) {
    EXPECT_EQ(NextStatusAfterAHeldFirstCycle(std::chrono::milliseconds(heldMs)).count(), 30000) << heldMs;
  }
  // Held longer than a status period, the count starts again from its end.
  EXPECT_EQ(NextStatusAfterAHeldFirstCycle(std::chrono::seconds(40)).count(), 70000);
}

TEST_F(ZodiManagerTest, AStopRightAfterTheStartLeavesNoThreadRunning) {
  // The back-end's thread starts the packet queue's thread and the link's:
  // a stop that comes before it got there must still end them, not leave
  // them to a second stop.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    {
      ZodiManager zodi(clock);
      ASSERT_EQ(0, zodi.Start(0, 0));
      EXPECT_EQ(1, zodi.Stop());
      EXPECT_FALSE(zodi.IsRunning());
      const ZodiPacketManager* queue = ZodiPacketManager::Peek();
      EXPECT_TRUE(queue == nullptr || !queue->IsRunning());
      const std::multiset<std::string> threads = ThreadNames();
      for (const char* name : {"ZodiMTh", "ZodiPacketMTh", "tcplink.cxx"}) EXPECT_EQ(threads.count(name), 0u) << name;
    }
    // A stopped queue stays stopped: the next back-end gets a new one.
    ZodiPacketManager::Destroy();
  }
}

// --- Against the simulated server ---------------------------------------

class ZodiLinkTest : public ZodiManagerTest {
 protected:
  void Connect(const std::string& replies, const std::string& then = "ok") {
    ASSERT_TRUE(server.Start(replies, then));
    CopyText(conf->ETH.FMSIIP, "127.0.0.1");
    conf->ETH.FMSIPORT = server.port();
    // No packet built or sent by the threads: the test sends itself.
    neighbours.SetCheckStorage(0);
    ASSERT_EQ(0, Manager().Start(0, 0));
    ASSERT_TRUE(WaitUntil([&] { return Manager().linkConnected(); }));
  }
  std::future<int> SendAsync(const std::string& packet) {
    return std::async(std::launch::async, [this, packet] {
      std::string copy = packet;
      return Manager().sendPkt(copy.data(), static_cast<int>(copy.size()));
    });
  }
  bool ServerGot(size_t count) const {
    return WaitUntil([&] { return server.Packets().size() >= count; });
  }
  static bool Ready(std::future<int>& result) {
    return WaitUntil([&] { return result.wait_for(seconds(0)) == std::future_status::ready; });
  }
  std::string StatusPacket() {
    Manager().mkTxPkt(ZodiManager::kStatus);
    return Manager().txbuf();
  }

  ZodiServerPeer server;
};

TEST_F(ZodiLinkTest, EveryShapeOfReplyAcknowledges) {
  Connect("ok,hash,split");
  for (int i = 0; i < 3; ++i) {
    std::string packet = StatusPacket();
    EXPECT_EQ(1, Manager().sendPkt(packet.data(), static_cast<int>(packet.size()))) << i;
  }
  const std::vector<nlohmann::json> packets = server.Packets();
  ASSERT_EQ(3u, packets.size());
  for (const nlohmann::json& entry : packets) EXPECT_TRUE(entry.contains("fields")) << entry.dump();
}

// 600 bytes before the "#": the reply buffer keeps 511, the last byte still
// acknowledges; the link reads on without pausing while a reply arrives.
class ZodiLongReplyTest : public ZodiLinkTest {};

TEST_F(ZodiLongReplyTest, AReplyLongerThanTheBufferAcknowledges) {
  Connect("long");
  std::string packet = StatusPacket();
  EXPECT_EQ(1, Manager().sendPkt(packet.data(), static_cast<int>(packet.size())));
}

TEST_F(ZodiLinkTest, RepliesRightAfterTheSendAreNeverLost) {
  Connect("", "ok");
  // The clock never moves: a lost reply would hold sendPkt for good.
  for (int i = 0; i < 20; ++i) {
    auto result = SendAsync(StatusPacket());
    ASSERT_TRUE(Ready(result)) << i;
    EXPECT_EQ(1, result.get()) << i;
  }
}

TEST_F(ZodiLinkTest, SilenceFailsAfterTheDriven180Seconds) {
  Connect("none");
  LogCapture log;
  auto result = SendAsync(StatusPacket());
  ASSERT_TRUE(ServerGot(1));
  ASSERT_TRUE(log.WaitFor("Wait Ack for 3 min"));
  clock.Advance(seconds(179));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(std::future_status::timeout, result.wait_for(seconds(0)));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(0, result.get());
  EXPECT_TRUE(log.Contains("### ACK Timeout ###"));
  EXPECT_TRUE(log.Contains("ZodiTech acknowledge is fail"));
}

TEST_F(ZodiLinkTest, StopEndsTheAcknowledgementWaitAtOnce) {
  Connect("none");
  auto result = SendAsync(StatusPacket());
  ASSERT_TRUE(ServerGot(1));
  auto stopped = std::async(std::launch::async, [&] { return Manager().Stop(); });
  ASSERT_TRUE(Ready(stopped));
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(0, result.get());
}

TEST_F(ZodiLinkTest, TheWholeBackEndSendsAStatusPacket) {
  ASSERT_TRUE(server.Start("", "ok"));
  CopyText(conf->ETH.FMSIIP, "127.0.0.1");
  conf->ETH.FMSIPORT = server.port();
  ASSERT_EQ(0, Manager().Start(0, 0));
  ASSERT_TRUE(ServerGot(1));
  const nlohmann::json first = server.Packets().front();
  ASSERT_TRUE(first.contains("fields")) << first.dump();
  EXPECT_EQ("status", first["fields"]["type"]);
  ASSERT_TRUE(WaitUntil([&] { return Queued().empty(); }));
  EXPECT_EQ(1, Manager().Stop());
}

// --- The event's clip ---------------------------------------------------

class ZodiClipTest : public ZodiLinkTest {
 protected:
  void SetUp() override {
    ZodiLinkTest::SetUp();
    ASSERT_TRUE(ftp.Start());
    const std::string host = "127.0.0.1:" + std::to_string(ftp.port());
    CopyText(conf->ETH.FTPIP, host.c_str());
    CopyText(conf->ETH.FTPID, FtpPeer::User());
    CopyText(conf->ETH.FTPPW, FtpPeer::Password());
  }
  // The recorder's extraction writes the clip when asked.
  void CutClips(size_t size) {
    clip.assign(size, '\0');
    for (size_t i = 0; i < size; ++i) clip[i] = static_cast<char>(i * 17 + 3);
    neighbours.OnCall("RecordStorage::GetDSMPlayBackFile",
                      [this] { root.WriteFile(ZodiManager::kClipPath, clip); });
  }
  // Once the clip was first asked for, advances the clock 5 s at a time
  // until `result` is ready.
  bool DriveUntilReady(std::future<int>& result) {
    if (!WaitUntil([&] { return neighbours.Count("RecordStorage::GetDSMPlayBackFile") > 0; })) return false;
    return WaitUntil([&] {
      if (result.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
      clock.Advance(seconds(5));
      return false;
    });
  }

  static constexpr char kEventPacket[] =
      "$,03120125,20260101,120000,N3730.0000,E12715.0000,062,181,03,0,7,0,0,,"
      "@DMSFD@03120125-20260101-120000-1.mp4@,#";
  static constexpr char kClipName[] = "/03120125-20260101-120000-1.mp4";

  FtpPeer ftp;
  std::string clip;
};

TEST_F(ZodiClipTest, TheEventsClipIsCutAndUploadedUnderItsName) {
  Connect("", "ok");
  CutClips(300 * 1024);
  LogCapture log;
  auto result = SendAsync(kEventPacket);
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(1, result.get());
  // The window: 7 s before to 8 s after the packet's time.
  EXPECT_THAT(neighbours.Calls(), ::testing::Contains("RecordStorage::GetDSMPlayBackFile " +
                                                      std::to_string(kNoon - 7) + " " + std::to_string(kNoon + 8) +
                                                      " /tmp/tmpDSM.mp4"));
  EXPECT_EQ(clip, ReadHostFile(ftp.Served(kClipName)));
  EXPECT_FALSE(root.Exists(ZodiManager::kClipPath));
  EXPECT_TRUE(log.Contains("Event Packet st:[" + std::to_string(kNoon - 7) + "] et:[" + std::to_string(kNoon + 8) +
                           "] filename:[03120125-20260101-120000-1.mp4]"));
  EXPECT_FALSE(log.Contains(FtpPeer::Password()));
}

TEST_F(ZodiClipTest, AClipNeverCutDropsThePacketAfterNineTries) {
  Connect("", "ok");
  // An earlier run's file must not pass for this event's video.
  root.WriteFile(ZodiManager::kClipPath, "stale");
  LogCapture log;
  auto result = SendAsync(kEventPacket);
  ASSERT_TRUE(DriveUntilReady(result));
  EXPECT_EQ(1, result.get());
  EXPECT_EQ(9u, neighbours.Count("RecordStorage::GetDSMPlayBackFile"));
  EXPECT_TRUE(log.Contains("DSM Event File do not exist. Delete this Packet"));
  EXPECT_TRUE(ftp.CommandsOf("STOR").empty());
  EXPECT_FALSE(root.Exists(ZodiManager::kClipPath));
}

TEST_F(ZodiClipTest, AnUploadThatCannotHappenKeepsThePacket) {
  Connect("", "ok");
  CutClips(1000);
  struct Case {
    const char* name;
    std::function<void()> set;
  };
  const std::vector<Case> cases = {
      {"no FTPIP", [&] { conf->ETH.FTPIP[0] = '\0'; }},
      {"refused login", [&] { CopyText(conf->ETH.FTPPW, "wrong"); }},
  };
  for (const Case& c : cases) {
    c.set();
    auto result = SendAsync(kEventPacket);
    ASSERT_TRUE(Ready(result)) << c.name;
    EXPECT_EQ(0, result.get()) << c.name;
    EXPECT_FALSE(root.Exists(ZodiManager::kClipPath)) << c.name;
  }
  EXPECT_TRUE(ftp.CommandsOf("STOR").empty());
}

TEST_F(ZodiClipTest, StopAbortsAStalledUpload) {
  FtpPeer stalling("stall-stor");
  ASSERT_TRUE(stalling.Start());
  const std::string host = "127.0.0.1:" + std::to_string(stalling.port());
  CopyText(conf->ETH.FTPIP, host.c_str());
  // Bounds far beyond the test's wait: only Stop can end the upload.
  CurlLimits limits;
  limits.reply = std::chrono::hours(1);
  limits.lowSpeedTime = std::chrono::hours(1);
  Manager().SetFtpLimits(limits);
  Connect("", "ok");
  CutClips(64 * 1024);
  auto result = SendAsync(kEventPacket);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> commands = stalling.Commands();
    return std::find(commands.begin(), commands.end(), "STALLED") != commands.end();
  }));
  auto stopped = std::async(std::launch::async, [&] { return Manager().Stop(); });
  ASSERT_TRUE(Ready(stopped));
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(0, result.get());
  EXPECT_FALSE(root.Exists(ZodiManager::kClipPath));
}

}  // namespace
