// The web command server's requests served in place (DataManager::Serve) on
// a test root's settings: groups and staging, the commit, ranges, login and
// its watchdog on a driven clock, the factor corrections, the face-capture
// wait, the face list and its operations, and the test sounds.
#include "main/kora/state/data_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// What the server asked of the device, as lines.
class RecordingActions : public DataManager::DeviceActions {
 public:
  // The pointers are borrowed from the fixture; the mutex is there because a capture wait serves
  // on an async thread while the test reads the lines.
  explicit RecordingActions(std::vector<std::string>* lines, std::mutex* mutex) : mLines(lines), mMutex(mutex) {}
  void RequestReboot() override { Add("reboot"); }
  void RequestSerialResetPowerOff() override { Add("power-off"); }
  void RequestOperationMode(int mode) override { Add("mode " + std::to_string(mode)); }
  // The line is recorded and true is always returned, so a played sound never fails in these
  // tests.
  bool PlaySound(const std::string& path, int volume) override {
    Add("play " + path + " " + std::to_string(volume));
    return true;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(*mMutex);
    mLines->push_back(line);
  }
  std::vector<std::string>* mLines;
  std::mutex* mMutex;
};

// A null field is left out of the request, so its text stays zero-filled.
struct Texts {
  const char* first = nullptr;
  const char* second = nullptr;
  const char* third = nullptr;
  const char* fourth = nullptr;
};

// Writes the direction, group and sub-command bytes, any given texts, and a received length that
// defaults to the full packet size.
WebPacket Request(uint8_t direction, uint8_t group, uint8_t sub, Texts texts = {}, size_t length = WebPacket::kSize) {
  WebPacket packet;
  packet.data()[WebPacket::kDirection] = direction;
  packet.data()[WebPacket::kGroup] = group;
  packet.data()[WebPacket::kSubCommand] = sub;
  if (texts.first) packet.PutText(WebPacket::kText1, texts.first);
  if (texts.second) packet.PutText(WebPacket::kText2, texts.second);
  if (texts.third) packet.PutText(WebPacket::kText3, texts.third);
  if (texts.fourth) packet.PutText(WebPacket::kText4, texts.fourth);
  packet.set_length(length);
  return packet;
}

class DataManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    board = SharedManager::Board();
    // The server runs on the fake clock and records its device requests; it is installed with
    // Adopt, and TearDown ends it with Destroy, never with delete.
    server = new DataManager(clock, std::make_unique<RecordingActions>(&actions, &actionsMutex));
    ASSERT_TRUE(DataManager::Adopt(server));
  }
  // Teardown goes in reverse order of setup, with the shared board last.
  void TearDown() override {
    DataManager::Destroy();
    FaceIDManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> lock(actionsMutex);
    return actions;
  }
  // Serve answers in place, so the packet is passed by value and the answered copy is returned.
  WebPacket Serve(WebPacket packet) {
    server->Serve(packet);
    return packet;
  }
  calib_conf& Live() { return *ConfigManager::Instance()->GetCalibConf(); }

  // Declared first, root is built before the other members and destroyed after them.
  TestRoot root;
  RecordingNeighbours neighbours;
  LogCapture log;
  FakeClock clock;
  std::mutex actionsMutex;
  std::vector<std::string> actions;
  SharedData* board = nullptr;
  DataManager* server = nullptr;
};

TEST_F(DataManagerTest, VersionAndValuesOutOfRangeAnswerWithoutActing) {
  EXPECT_EQ(Serve(Request(0, 0, 0)).Text(WebPacket::kText1), "2.8.3");

  // The whole live record is compared byte for byte afterwards, so a rejected request must leave
  // every field unchanged and ask nothing of the device.
  const calib_conf before = Live();
  struct Case {
    const char* what;
    WebPacket request;
  } cases[] = {
      {"group 11", Request(0, 11, 0)},
      {"sub-command 33", Request(0, 0, 33)},
      {"group 8 sub-command 1", Request(0, 8, 1)},
      {"commit with language x", Request(1, 0, 6, {"x"})},
      {"mode z", Request(1, 0, 10, {"z"})},
      {"mode 7", Request(1, 0, 10, {"7"})},
      {"sound with volume x", Request(1, 0, 17, {"yawning", "2", "0", "x"})},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Serve(c.request).Text(WebPacket::kText1), "Fail") << c.what;
  }
  EXPECT_EQ(std::memcmp(&before, &Live(), sizeof(before)), 0);
  EXPECT_TRUE(Actions().empty());
}

// Serving group 3 reads the staged copy, not the live record, so the 77 written to the live record
// after loading does not show in the answer.
TEST_F(DataManagerTest, StagedGroupsChangeTheLiveSettingsOnlyAtTheCommit) {
  Live().Miscellaneous.speed_limit = 77;
  WebPacket got = Serve(Request(0, 3, 0));
  const uint8_t* live = reinterpret_cast<const uint8_t*>(&Live());
  // The staged copy was taken before: the block as it was loaded.
  EXPECT_EQ(std::memcmp(got.data() + 11, &server->Staged().Miscellaneous, 82), 0);

  WebPacket set = Request(1, 3, 0);
  // The set request carries 82 bytes copied from offset 231 of the live record, with two bytes
  // changed; the get that follows must show the staged 99 while the live record keeps 77.
  std::memcpy(set.data() + 11, live + 231, 82);
  set.data()[11 + 18] = 99;  // speed limit
  // This language 4 never reaches the live record, because the commit below passes its own digit
  // "1", and that digit is what the live record ends up with.
  set.data()[11 + 81] = 4;   // language
  Serve(set);
  got = Serve(Request(0, 3, 0));
  EXPECT_EQ(got.data()[11 + 18], 99);
  EXPECT_EQ(Live().Miscellaneous.speed_limit, 77);

  // The DSM group: drowsiness off, staged only.
  const uint8_t drowsiness = Live().DSM.Drowsiness.Enable;
  WebPacket dsm = Serve(Request(0, 5, 0));
  dsm.data()[WebPacket::kDirection] = 1;
  // The staged DSM group is the get's answer sent back as a set, with only the byte at payload
  // offset 1 flipped.
  dsm.data()[11 + 1] = drowsiness ? 0 : 1;
  Serve(dsm);
  EXPECT_EQ(Live().DSM.Drowsiness.Enable, drowsiness);

  // The speed group reaches the live record at once.
  WebPacket speed = Request(1, 2, 0);
  speed.data()[11] = 1;
  speed.data()[12] = 1;
  Serve(speed);
  EXPECT_EQ(Live().Speed.Type, 1);
  EXPECT_EQ(Live().Speed.Signal, 1);

  // Commit with language 1, without a clock setting.
  WebPacket dvr = Serve(Request(0, 4, 0));
  dvr.data()[WebPacket::kDirection] = 1;
  bytecodec::PutLe32(dvr.data() + 11 + 32, 0);
  Serve(dvr);
  EXPECT_EQ(Serve(Request(1, 0, 6, {"1"})).Text(WebPacket::kText1), "Success");
  EXPECT_EQ(Live().Miscellaneous.speed_limit, 99);
  EXPECT_EQ(Live().Miscellaneous.language, 1);
  EXPECT_NE(Live().DSM.Drowsiness.Enable, drowsiness);
  // Only the bits in the mask are checked; the other bits of MAGIC may take any value.
  EXPECT_EQ(ConfigManager::Instance()->GetCalibGaze()->MAGIC & 0xF0005u, 0xF0005u);

  // Saved: a fresh start reads it.
  DataManager::Destroy();
  ConfigManager::Destroy();
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  EXPECT_EQ(Live().Miscellaneous.language, 1);
  EXPECT_EQ(Live().Miscellaneous.speed_limit, 99);
  EXPECT_NE(Live().DSM.Drowsiness.Enable, drowsiness);
}

TEST_F(DataManagerTest, LiveGroupsAreWrittenAtOnce) {
  // The ETH group's get answer is a byte copy of the live block, so it is sent straight back as a
  // set with only the leading IP text replaced.
  WebPacket eth = Serve(Request(0, 6, 0));
  EXPECT_EQ(std::memcmp(eth.data() + 11, &Live().ETH, sizeof(CalibEth)), 0);
  eth.data()[WebPacket::kDirection] = 1;
  std::strcpy(reinterpret_cast<char*>(eth.data() + 11), "10.1.2.3");
  Serve(eth);
  EXPECT_STREQ(Live().ETH.IP, "10.1.2.3");

  WebPacket zuna = Request(1, 9, 0);
  zuna.data()[11] = 1;
  // Minus 5 goes out as its 16-bit two's-complement pattern; reading it back through int16_t gives
  // -5 again.
  bytecodec::PutLe16(zuna.data() + 12, static_cast<uint16_t>(-5));
  Serve(zuna);
  EXPECT_TRUE(Live().ZUNA_LINK.enable);
  EXPECT_EQ(int16_t{Live().ZUNA_LINK.evt_snap}, -5);
}

TEST_F(DataManagerTest, VehicleSignalsInTheStagedUnit) {
  board->Speed.store(100);
  board->SubSpeed.store(30);
  board->Rpm.store(2500);
  board->SetBrakeSignal(true);
  WebPacket got = Serve(Request(0, 1, 0));
  // Payload layout as read here: main speed is little-endian 32-bit at offset 11, the brake flag
  // is the byte at 17, rpm is 32-bit at 18.
  EXPECT_EQ(bytecodec::GetLe32(got.data() + 11), 100u);
  EXPECT_EQ(got.data()[17], 1);
  EXPECT_EQ(bytecodec::GetLe32(got.data() + 18), 2500u);

  WebPacket speed = Request(1, 2, 0);
  speed.data()[11] = 1;  // miles per hour, main source
  Serve(speed);
  got = Serve(Request(0, 1, 0));
  // After switching the speed type to 1, the same stored 100 reads as 62, which is 100 × 0.621
  // with the fraction dropped.
  EXPECT_EQ(bytecodec::GetLe32(got.data() + 11), 62u);
}

TEST_F(DataManagerTest, LoginTypesAndTheirWatchdog) {
  struct Case {
    const char* address;
    uint8_t usb;
    int type;
  } cases[] = {{"30.0.0.7", 1, 2}, {"30.0.0.7", 0, 1}, {"130.0.0.7", 1, 3}, {"192.168.1.20", 0, 3}};
  // Each login overwrites the last, so the type is checked after each one; the address and the USB
  // link flag together choose it.
  for (const Case& c : cases) {
    neighbours.SetNetUsb(c.usb);
    Serve(Request(1, 0, 26, {"1", c.address}));
    EXPECT_EQ(server->GetLoginType(), c.type) << c.address;
    EXPECT_TRUE(board->GetCalibLogin());
  }
  EXPECT_TRUE(log.Contains("Login IP 192.168.1.20"));
  EXPECT_EQ(Serve(Request(0, 0, 26)).Text(WebPacket::kText1), "1");

  // An IP login: pings keep it while they are at most 15 s apart.
  neighbours.SetInterfaceAddress("eth0", "192.168.1.20");
  const auto ping = [&] { Serve(Request(1, 10, 0, {"192.168.1.20"})); };
  // ElapsedTimeFromLastReq answers 1 while pings arrive at most 15 s apart and 0 after a 16 s gap;
  // the login flag is not cleared by such a gap.
  clock.Advance(15s);
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 1u);
  ping();
  clock.Advance(15s);
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 0u);
  // Pings alone end it 300 s after the last request.
  for (int i = 0; i < 26; ++i) {
    ping();
    clock.Advance(10s);
    ASSERT_EQ(server->ElapsedTimeFromLastReq(), 1u) << i;
  }
  ping();
  clock.Advance(10s);
  // Once 300 s have passed, the first reading is 2 and the second is 0, and by then the login flag
  // is cleared.
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 2u);
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 0u);
  EXPECT_FALSE(board->GetCalibLogin());

  // A USB login follows the link.
  neighbours.SetNetUsb(1);
  Serve(Request(1, 0, 26, {"1", "30.0.0.7"}));
  // For a USB login the answer follows the link flag and not the pings, and 300 s after the login
  // it still answers 2 and logs a forced disconnect.
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 1u);
  neighbours.SetNetUsb(0);
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 0u);
  clock.Advance(300s);
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 2u);
  EXPECT_TRUE(log.Contains("Force... USB Disconnecting..."));
}

// Login at 0, then a ping and a vehicle-signal get at 299: the answer at 300 is still 2, so
// neither request restarts the 300 s timer.
TEST_F(DataManagerTest, PingAndVehicleSignalsLeaveTheConnectTimer) {
  Serve(Request(1, 0, 26, {"1", "192.168.1.20"}));
  clock.Advance(299s);
  Serve(Request(1, 10, 0, {"192.168.1.20"}));
  Serve(Request(0, 1, 0));
  clock.Advance(1s);
  EXPECT_EQ(server->ElapsedTimeFromLastReq(), 2u);
}

// Worked cases: factor 5000 at speed 50 gives 5000×50/40 = 6250, at second-source speed 80 it
// gives 10000, and rpm 2000 with factor 1000 gives 1000×2000/1000 = 2000; type 11 and speed 0
// leave the factor as it is.
TEST_F(DataManagerTest, FactorCorrections) {
  struct Case {
    const char* what;
    bool rpm;
    uint8_t type;
    uint8_t source;
    unsigned speed, subSpeed, rpmValue;
    bool canPath;
    int32_t factor, expected;
    bool notified;
  } cases[] = {
      {"speed 50 km/h", false, 10, 0, 50, 0, 0, false, 5000, 6250, false},
      {"speed on the CAN path", false, 10, 0, 50, 0, 0, true, 5000, 6250, true},
      {"type 11", false, 11, 0, 50, 0, 0, true, 5000, 5000, false},
      {"speed 0", false, 10, 0, 0, 0, 0, true, 5000, 5000, false},
      {"second source", false, 10, 1, 50, 80, 0, false, 5000, 10000, false},
      {"rpm 2000", true, 10, 0, 0, 0, 2000, true, 1000, 2000, true},
      {"large factor limited", false, 10, 0, 255, 0, 0, false, -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is rebuilt after the live record is edited, so its staged copy starts from the
    // factors and types of this case.
    DataManager::Destroy();
    Live().CAN.Speed.Type = c.type;
    Live().CAN.Speed.Factor = c.factor;
    Live().CAN.RPM.Type = c.type;
    Live().CAN.RPM.Factor = c.factor;
    Live().Speed.Signal = c.source;
    server = new DataManager(clock, std::make_unique<RecordingActions>(&actions, &actionsMutex));
    ASSERT_TRUE(DataManager::Adopt(server));
    board->Speed.store(c.speed);
    board->SubSpeed.store(c.subSpeed);
    board->Rpm.store(c.rpmValue);
    board->MicomRenew.store(c.canPath);
    // Take drains earlier neighbour calls so that only this request's calls are counted below.
    neighbours.Take();
    EXPECT_EQ(Serve(Request(1, 0, c.rpm ? 24 : 4)).Text(WebPacket::kText1), "Success");
    const CanValueSignal& staged = c.rpm ? server->Staged().CAN.RPM : server->Staged().CAN.Speed;
    const CanValueSignal& live = c.rpm ? Live().CAN.RPM : Live().CAN.Speed;
    EXPECT_EQ(int32_t{staged.Factor}, c.expected);
    EXPECT_EQ(int32_t{live.Factor}, c.expected);
    EXPECT_EQ(Serve(Request(0, 0, c.rpm ? 24 : 4)).Text(WebPacket::kText1), std::to_string(c.expected));
    const auto calls = neighbours.Take();
    // A neighbour is told of the new factor only when the board's MicomRenew flag is set and the
    // factor has changed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.rpm ? "mpkgSetRpmFactor" : "mpkgSetSpeedFactor"),
              c.notified ? 1 : 0);
  }
}

TEST_F(DataManagerTest, CommitSetsTheClockFromTheDvrSettings) {
  // The clock-offset file is checked in the socket test with the executor;
  // here a time that is no time is refused before any command.
  WebPacket dvr = Serve(Request(0, 4, 0));
  dvr.data()[WebPacket::kDirection] = 1;
  // Year 2024 with month 13 is logged as the time asked for, and the commit still answers Success
  // while declining to set the clock.
  bytecodec::PutLe32(dvr.data() + 11 + 32, 2024);
  dvr.data()[11 + 36] = 13;  // month 13
  dvr.data()[11 + 37] = 6;
  Serve(dvr);
  EXPECT_EQ(Serve(Request(1, 0, 6, {"0"})).Text(WebPacket::kText1), "Success");
  EXPECT_TRUE(log.Contains("Time set 2024 13 6 0 0"));
  EXPECT_TRUE(log.Contains("no time to set from the DVR settings"));
}

TEST_F(DataManagerTest, CaptureWaitTakesOnlyAResultPostedWhileItWaits) {
  // A result posted before the wait is not the one it waits for.
  server->SetCaptureResultOn(1);
  auto waiting = std::async(std::launch::async, [&] { return Serve(Request(1, 0, 10, {"4"})); });
  ASSERT_TRUE(WaitUntil([&] { return Actions().size() == 1; }));
  EXPECT_EQ(Actions()[0], "mode 4");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  server->SetCaptureResultOn(1);
  WebPacket answer = waiting.get();
  EXPECT_EQ(answer.Text(WebPacket::kText1), "Success");
  EXPECT_EQ(server->GetCaptureResultOn(), 0);

  // None: "Fail" once 25 s passed on the clock, and calibration mode asked.
  auto none = std::async(std::launch::async, [&] { return Serve(Request(1, 0, 10, {"4"})); });
  ASSERT_TRUE(WaitUntil([&] { return Actions().size() == 2; }));
  // With no result, 24 s on the fake clock is not enough; at 25 s the wait answers Fail and
  // calibration mode 2 is requested.
  clock.Advance(24s);
  EXPECT_EQ(none.wait_for(100ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(none.get().Text(WebPacket::kText1), "Fail");
  EXPECT_EQ(Actions().back(), "mode 2");

  // Mode 1 does nothing; the other modes are only requested.
  Serve(Request(1, 0, 10, {"1"}));
  EXPECT_EQ(Actions().size(), 3u);
  Serve(Request(1, 0, 10, {"3"}));
  EXPECT_EQ(Actions().back(), "mode 3");
}

TEST_F(DataManagerTest, CaptureResultNeverWaitsForAServedRequest) {
  // A capture wait in progress holds the server lock; posting a result
  // still returns at once and ends it.
  auto waiting = std::async(std::launch::async, [&] { return Serve(Request(1, 0, 10, {"4"})); });
  ASSERT_TRUE(WaitUntil([&] { return Actions().size() == 1; }));
  // The result is posted from another thread while the wait holds the server, so a deadlock would
  // leave this future not ready.
  auto posted = std::async(std::launch::async, [&] { server->SetCaptureResultOn(2); });
  EXPECT_EQ(posted.wait_for(WaitBound()), std::future_status::ready);
  EXPECT_EQ(waiting.get().Text(WebPacket::kText1), "Fail");
}

TEST_F(DataManagerTest, FaceListAndOperations) {
  WebPacket empty = Serve(Request(0, 0, 12));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(empty.data() + 12)), "@@empty@@");
  // "@@empty@@" and its NUL fill 10 bytes from offset 12; every byte after that, up to the list
  // size, must be zero.
  for (size_t i = 12 + 10; i < 12 + WebPacket::kListSize; ++i) ASSERT_EQ(empty.data()[i], 0) << i;

  FaceIDManager* faces = FaceIDManager::Instance();
  for (const char* name : {"a", "b", "c"}) {
    _DataFaceID face = {};
    std::strcpy(face.name, name);
    ASSERT_TRUE(faces->AddFaceID(face));
  }
  WebPacket list = Serve(Request(0, 8, 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list.data() + 12)), "a;b;c");

  // A face index that is not a number is ignored by both rename and delete, which is why the count
  // stays at 3.
  Serve(Request(1, 0, 12, {"rename", "abc", "x"}));
  Serve(Request(1, 0, 12, {"delete", "abc"}));
  EXPECT_EQ(faces->GetFaceIDSize(), 3);
  Serve(Request(1, 0, 12, {"rename", "2", "bee"}));
  _DataFaceID second;
  ASSERT_TRUE(faces->GetFaceID(2, second));
  EXPECT_STREQ(second.name, "bee");

  // Face indexes start at 1: index 1 is "a", and downloading it writes a.bin into the web folder
  // and answers with that name.
  WebPacket download = Serve(Request(1, 0, 12, {"download", "1"}));
  EXPECT_EQ(download.Text(WebPacket::kText1), "Success");
  const std::string name = download.Text(WebPacket::kText2);
  EXPECT_EQ(name, "a.bin");
  EXPECT_TRUE(root.Exists(std::string("/tmp/res/web/") + name));

  root.WriteFile("/etc/x", "not a face");
  // Uploads whose path leaves the web folder, or that name no file at all, answer Fail.
  for (const char* upload : {"../../x", "/etc/passwd", "/tmp/../etc/x", "", "."}) {
    EXPECT_EQ(Serve(Request(1, 0, 12, {"upload", "1", upload})).Text(WebPacket::kText1), "Fail") << upload;
  }
  EXPECT_EQ(Serve(Request(1, 0, 12, {"upload", "x", name.c_str()})).Text(WebPacket::kText1), "Fail");
  // Uploading over index 3 replaces that face with the one from the file, so the count stays at 3;
  // a full path inside the web folder works too.
  EXPECT_EQ(Serve(Request(1, 0, 12, {"upload", "3", name.c_str()})).Text(WebPacket::kText1), "Success");
  ASSERT_TRUE(faces->GetFaceID(3, second));
  EXPECT_STREQ(second.name, "a");
  const std::string absolute = "/tmp/res/web/" + name;
  EXPECT_EQ(Serve(Request(1, 0, 12, {"upload", "2", absolute.c_str()})).Text(WebPacket::kText1), "Success");
  EXPECT_EQ(faces->GetFaceIDSize(), 3);

  // Sub-command 29 clears the whole face list.
  EXPECT_EQ(Serve(Request(1, 0, 29)).Text(WebPacket::kText1), "Success");
  EXPECT_EQ(faces->GetFaceIDSize(), 0);
}

// Volume v plays at 32×(v+1): 0 gives 32, 3 gives 128, 7 gives 256; level 0 plays nothing and
// echoes the event name, and an unknown event answers Fail.
TEST_F(DataManagerTest, TestSounds) {
  struct Case {
    const char* event;
    const char* level;
    const char* language;
    const char* volume;
    const char* played;  // null: nothing
    const char* answer;
  } cases[] = {
      {"yawning", "2", "0", "3", "/kora7/res/sound/WARN/1031.wav 128", "Success"},
      {"headdown", "3", "0", "0", "/kora7/res/sound/WARN/en/1021.wav 32", "Success"},
      {"drowsiness", "3", "1", "1", "/kora7/res/sound/WARN/ko/1000.wav 64", "Success"},
      {"phone", "4", "0", "7", "/kora7/res/sound/WARN/en/hindi/2010.wav 256", "Success"},
      {"phone", "4", "1", "7", "/kora7/res/sound/WARN/2010.wav 256", "Success"},
      {"seatbelt_x", "1", "0", "3", "/kora7/res/sound/WARN/2020.wav 128", "Success"},
      {"yawning", "0", "0", "3", nullptr, ""},
      {"sleepy", "2", "0", "3", nullptr, "Fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.level);
    const size_t before = Actions().size();
    WebPacket answer = Serve(Request(1, 0, 17, {c.event, c.level, c.language, c.volume}));
    // An empty expected answer stands for an echo of the event name.
    EXPECT_EQ(answer.Text(WebPacket::kText1), std::string(c.answer).empty() ? c.event : c.answer);
    if (c.played == nullptr) {
      EXPECT_EQ(Actions().size(), before);
    } else {
      ASSERT_EQ(Actions().size(), before + 1);
      EXPECT_EQ(Actions().back(), std::string("play ") + c.played);
    }
  }
  EXPECT_TRUE(log.Contains("lang_path == /kora7/res/sound/WARN/1031.wav"));
}

TEST_F(DataManagerTest, DeviceQueries) {
  struct Case {
    WebPacket request;
    size_t offset;
    const char* expected;
  } cases[] = {
      {Request(0, 0, 21), WebPacket::kText1, "1"},
      {Request(0, 0, 22), WebPacket::kText1, "1"},
      {Request(0, 0, 23), WebPacket::kText1, "admin"},
      {Request(0, 0, 23), WebPacket::kText2, "8261"},
      {Request(0, 0, 2), WebPacket::kText1, "Fail"},
      {Request(1, 0, 20, {"short"}), WebPacket::kText1, "Success"},
      {Request(1, 0, 20, {"huge"}), WebPacket::kText1, "Fail"},
      {Request(1, 0, 18), WebPacket::kText1, "Success"},
  };
  // These cases share one server, so the outer-box type set by sub-command 20 and the actions
  // recorded along the way carry over to the checks that follow the loop.
  for (Case& c : cases) {
    EXPECT_EQ(Serve(c.request).Text(c.offset), c.expected) << int(c.request.SubCommand());
  }
  EXPECT_EQ(server->OuterBoxType(), OUTER_BOX_SHORT);
  EXPECT_EQ(Actions().back(), "mode 3");

  // A language byte outside the table reads as English.
  Live().MAGIC = calib_conf::kConfiguredBits;
  Live().Miscellaneous.language = 200;
  WebPacket calib = Serve(Request(0, 0, 19));
  EXPECT_EQ(calib.Text(WebPacket::kText1), "Success");
  EXPECT_EQ(calib.Text(WebPacket::kText2), "en");
  Live().Miscellaneous.language = 3;
  EXPECT_EQ(Serve(Request(0, 0, 19)).Text(WebPacket::kText2), "es");
}

TEST(DataManagerDefaults, OuterBoxStartsAverage) {
  TestRoot root;
  ASSERT_TRUE(ConfigManager::Instance()->Init());
  EXPECT_EQ(DataManager::Instance()->OuterBoxType(), OUTER_BOX_AVERAGE);
  DataManager::Destroy();
  ConfigManager::Destroy();
}

// The header is 12 bytes. Fixed groups need 11 plus their block, so group 3 needs 11+82 = 93.
// Texts without a NUL yet need one byte more than received.
TEST(WebPacketTest, NeededLengthReadsWhatTheCommandReads) {
  struct Case {
    const char* what;
    std::vector<uint8_t> head;  // bytes 8.. of the record
    size_t received;
    size_t needed;
  } cases[] = {
      {"nothing yet", {}, 0, 12},
      {"a get", {0, 3, 0, 0}, 12, 12},
      {"a set of group 6, short", {1, 6, 0, 0}, 40, 11 + 615},
      {"a set of group 3, whole", {1, 3, 0, 0}, 93, 93},
      {"a commit without its digit", {1, 0, 0, 6}, 13, 14},
      {"a commit with its digit and NUL", {1, 0, 0, 6, 0, '1', 0}, 15, 15},
      {"a set of an unknown sub-command", {1, 0, 0, 40}, 12, 12},
  };
  for (const Case& c : cases) {
    uint8_t bytes[WebPacket::kSize] = {};
    // Only bytes from 8 on are set: 8 is the direction, 9 the group and 11 the sub-command.
    for (size_t i = 0; i < c.head.size(); ++i) bytes[8 + i] = c.head[i];
    EXPECT_EQ(WebPacket::NeededLength(bytes, c.received), c.needed) << c.what;
  }
  // A text without its NUL needs its whole field.
  uint8_t bytes[WebPacket::kSize] = {};
  bytes[8] = 1;
  bytes[11] = 20;  // the outer-box type text
  std::memset(bytes + 13, 'a', 32);
  // The outer-box text fills bytes 13 to 44 with no NUL, so after 30 bytes one more is needed, and
  // 45 is the field's end.
  EXPECT_EQ(WebPacket::NeededLength(bytes, 30), 31u);
  EXPECT_EQ(WebPacket::NeededLength(bytes, 45), 45u);
  bytes[11] = 0;  // the version reads no text
  EXPECT_EQ(WebPacket::NeededLength(bytes, 30), 12u);
  // Group 10 with sub-command 0 reads a text as well, so it needs the same lengths.
  bytes[9] = 10;
  EXPECT_EQ(WebPacket::NeededLength(bytes, 30), 31u);
  EXPECT_EQ(WebPacket::NeededLength(bytes, 45), 45u);
}

// The product is formed wider than 32 bits: 100000×1000000 overflows 32 bits but divides down to
// 100000000, and 4000000000×255/40 saturates at UINT32_MAX.
TEST(DataManagerTest2, SpeedFactorCorrectionIsWide) {
  EXPECT_EQ(DataManager::SpeedFactorCorrection(5000, 50, 40), 6250u);
  EXPECT_EQ(DataManager::SpeedFactorCorrection(4000000000u, 255, 40), UINT32_MAX);
  EXPECT_EQ(DataManager::SpeedFactorCorrection(100000, 1000000, 1000), 100000000u);
}

}  // namespace
