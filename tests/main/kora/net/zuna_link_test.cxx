// The companion camera links on a real kernel network: the test runs in
// network namespaces of its own, where sim/lan makes the box's eth0 (joined
// to br0, as link mode does) and usb0; a Python camera (zuna_camera.py) runs
// on the LAN side of the bridge and speaks to ports 1023 and 11024, and so
// does the simulated board's companion camera (sim/zuna, ZunaProcess).
#include <dirent.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/singleton.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/net/recv_manager.h"
#include "main/kora/net/send_manager.h"
#include "main/kora/net/vehicle_data_manager.h"
#include "main/kora/net/zuna_link_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/board_process.h"
#include "tests/support/lan_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"
#include "tests/support/zuna_process.h"

namespace {

// The camera's address lies in br0's network. usb0's address is a second way into the box, which
// must not reach the ports.
constexpr char kCameraAddress[] = "192.168.200.50";
constexpr char kUsbAddress[] = "10.77.0.1";

std::string Shell(const std::string& command) { return LanProcess::Shell(command); }

// The count includes ".", "..", and the descriptor the directory itself holds, so only the
// difference between two counts carries meaning.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// rfind at position 0 works as a starts-with test, and the prefix is cut from each matching line.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

class ZunaLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lan.Start({"--no-dhcp"})) << lan.Output();
    // Link mode's cabling: eth0 in br0; the camera on the LAN side, in
    // br0's network; usb0 a second way in.
    Shell("ip link set eth0 master br0 && ip link set eth0 up && ip link set br0 up");
    Shell(std::string("ip addr add ") + kUsbAddress + "/24 dev usb0 && ip link set usb0 up");
    InLan(std::string("ip addr add ") + kCameraAddress + "/24 dev lan");
    InLan("ip addr add 10.77.0.2/24 dev lan-usb0");
    // The shared manager comes up after the network, and board points at its data for the tests.
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = SharedManager::Board();
  }
  void TearDown() override {
    // The camera processes go first, then the link managers they talk to, then the config and
    // shared singletons.
    cameras.clear();
    ZUNALinkManager::DestroyAll();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  std::string InLan(const std::string& command) const {
    // Runs the command inside the LAN-side namespace through nsenter.
    return Shell("nsenter " + lan.NamespaceOption() + " " + command);
  }

  // A camera on the LAN side: zuna_camera.py with these arguments.
  BoardProcess& Camera(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/nsenter", lan.NamespaceOption(), "/usr/bin/python3",
                                     TestPaths::Source("tests/main/kora/net/zuna_camera.py")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Each camera stays in `cameras` until the list is cleared or the test ends, and the returned
    // reference holds only for that long.
    cameras.push_back(std::make_unique<BoardProcess>(root, false));
    EXPECT_TRUE(cameras.back()->Start(argv));
    return *cameras.back();
  }

  // The links as link mode starts them, their camera bytes to the
  // recording fleet double.
  ZUNALinkManager& StartLinks() {
    ZUNALinkManager::Links links;
    // The link reads the fixture's flag, so a test can take ethernet down while the links run.
    links.ethernetUp = [this] { return ethernetUp.load(); };
    auto* manager = new ZUNALinkManager(links);
    // The new manager is handed to Adopt, and TearDown's DestroyAll is the matching cleanup.
    EXPECT_TRUE(ZUNALinkManager::Adopt(manager));
    manager->Start(0, 0);
    return *manager;
  }

  TestRoot root;
  LanProcess lan{root};
  RecordingNeighbours neighbours;
  SharedData* board = nullptr;
  std::atomic<bool> ethernetUp{true};
  std::vector<std::unique_ptr<BoardProcess>> cameras;
};

TEST_F(ZunaLinkTest, TheCameraIsAnsweredAndBuzzesTheDriver) {
  std::vector<int> patterns;
  std::mutex patternsMutex;
  VehicleDataManager::Links links;
  links.ethernetUp = [] { return true; };
  links.vibrate = [&](KORA_NOTIFY_STATE state) {
    std::lock_guard<std::mutex> lock(patternsMutex);
    patterns.push_back(state);
  };
  // The manager runs on the system clock, so pacing runs in real time, unlike in the exchange
  // tests.
  auto* vehicle = new VehicleDataManager(Clock::System(), links);
  ASSERT_TRUE(VehicleDataManager::Adopt(vehicle));
  // Source 0 sends the vehicle signals. Error 0x40 shows up as kora_error 64 and, unlike 8 or 16
  // in the exchange tests, leaves sig_speed in place.
  ConfigManager::Instance()->GetCalibConf()->Speed.Signal = 0;
  board->Speed.store(72);
  board->SetErrorCode(0x40);
  board->GpsValid.store(true);
  board->SetLaLongitude(37.25, 127.5);
  vehicle->Start(0, 0);
  // Frames of 60000 bytes claimed in 100 received: skipped unanswered.
  const std::string longClaim = "5854454a60ea" + std::string(180, '7') + "58545349";
  BoardProcess& camera = Camera({"json", "192.168.200.1", "11024", R"(until:{"zuna_evt":4,"zuna_vib":4})",
                                 "0:hex:" + longClaim, R"(until:{"zuna_evt":1,"zuna_vib":1,"zuna_calib":true})"});
  ASSERT_TRUE(camera.WaitForOutput("done")) << camera.Output();
  const std::vector<std::string> answers = LinesStartingWith(camera.Output(), "answer ");
  // One answer per frame kind at least (a frame repeated before its
  // answer came back may be answered again).
  ASSERT_GE(answers.size(), 2u) << camera.Output();
  EXPECT_EQ(LinesStartingWith(camera.Output(), "bad ").size(), 0u);
  // Python's json read them; the time only in the connection's first.
  EXPECT_NE(answers[0].find("\"time_year\": "), std::string::npos) << answers[0];
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].find("\"time_year\""), std::string::npos) << answers[i];
  for (const std::string& answer : answers) {
    // Every answer must carry speed 72, the GPS position and error 64, in the spacing of Python's
    // json output.
    EXPECT_NE(answer.find("\"sig_speed\": 72"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"gps_latitude\": 37.25, \"gps_longtitude\": 127.5"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"kora_error\": 64"), std::string::npos) << answer;
  }
  std::lock_guard<std::mutex> lock(patternsMutex);
  ASSERT_FALSE(patterns.empty());
  // The first frame asks for vib 4 and the last for vib 1, and their patterns open and close the
  // record. The calibration flag from the last frame stays set.
  EXPECT_EQ(patterns.front(), KORA_NOTIFY_COMPANION_4);
  EXPECT_EQ(patterns.back(), KORA_NOTIFY_COMPANION_2);
  EXPECT_TRUE(board->ZUNACalib.load());
}

TEST_F(ZunaLinkTest, TheTunnelCarriesBothWaysWholeAndInOrder) {
  ZUNALinkManager& links = StartLinks();
  // The generator is seeded, so every run sends the same bytes.
  std::mt19937 random(36);
  const auto randomBytes = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
  };
  // 10,000 chunks each way (the camera cuts its file into chunks itself).
  const std::string fromCamera = randomBytes(10000 * 50);
  std::vector<std::string> toCamera;
  size_t toCameraSize = 0;
  for (int i = 0; i < 10000; ++i) {
    toCamera.push_back(randomBytes(1 + random() % 100));
    toCameraSize += toCamera.back().size();
  }
  root.WriteFile("/tmp/from-camera", fromCamera);
  BoardProcess& camera = Camera({"tunnel", "192.168.200.1", "1023", root.Path("/tmp/from-camera"),
                                 root.Path("/tmp/to-camera"), std::to_string(toCameraSize)});
  // Chunks are fed only once a camera is connected, and the board must report that connection too.
  ASSERT_TRUE(WaitUntil([&] { return links.Connected(); })) << camera.Output();
  EXPECT_TRUE(board->GetZUNAConnect());
  std::string sent;
  for (const std::string& chunk : toCamera) {
    // The fleet back-end's pace: the send queue keeps 500 records.
    ASSERT_TRUE(WaitUntil([] { return SendManager::Instance()->Queued() < 400; }));
    // Chunks go in one at a time and in order, and the camera's file must equal their
    // concatenation.
    links.inputRawMessage(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<long>(chunk.size()));
    sent += chunk;
  }
  ASSERT_TRUE(camera.WaitForOutput("received " + std::to_string(toCameraSize))) << camera.Output();
  // The comparison uses EXPECT_TRUE on ==, so a mismatch does not print the whole byte strings.
  EXPECT_TRUE(root.ReadFile("/tmp/to-camera") == sent);
  // The fleet side may receive the camera's bytes in any chunking; only their total and order are
  // compared.
  ASSERT_TRUE(WaitUntil([&] { return neighbours.ZunaFleetBytes().size() >= fromCamera.size(); }));
  EXPECT_TRUE(neighbours.ZunaFleetBytes() == fromCamera);
}

TEST_F(ZunaLinkTest, ASecondCameraWaitsForTheFirst) {
  ZUNALinkManager& links = StartLinks();
  BoardProcess& first = Camera({"hold", "192.168.200.1", "1023"});
  // A held camera's connection shows up as "hello" on the fleet side, so the fleet bytes count the
  // connections served.
  ASSERT_TRUE(WaitUntil([&] { return neighbours.ZunaFleetBytes() == "hello"; })) << first.Output();
  BoardProcess& second = Camera({"hold", "192.168.200.1", "1023"});
  // The second camera's connect succeeds, but its bytes must not reach the fleet while the first
  // is being served.
  ASSERT_TRUE(second.WaitForOutput("connected")) << second.Output();
  // A one-second pause before checking: the bytes still reading "hello" show that the second
  // camera waits.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(neighbours.ZunaFleetBytes(), "hello");
  LogCapture log;
  first.Kill();
  // Killing the first camera makes its receive fail, logged as a disconnect, and the waiting
  // camera is taken up.
  ASSERT_TRUE(WaitUntil([&] { return neighbours.ZunaFleetBytes() == "hellohello"; }));
  EXPECT_TRUE(log.Contains("Can't Recv Error - Disconnect"));
  EXPECT_TRUE(links.Connected());
}

TEST_F(ZunaLinkTest, ReconnectsLeaveNoDescriptorsOpen) {
  ZUNALinkManager& links = StartLinks();
  // The listening socket is made by the first accept.
  ASSERT_TRUE(WaitUntil([] { return Shell("ss -ltn").find(":1023 ") != std::string::npos; }));
  // The baseline is taken once the listening socket exists, so that socket is not counted as
  // growth.
  const int baseline = OpenDescriptors();
  // Twenty connect-and-kill cycles follow. Each adds 5 fleet bytes and must end in a disconnect
  // before the next begins.
  for (int cycle = 1; cycle <= 20; ++cycle) {
    BoardProcess& camera = Camera({"hold", "192.168.200.1", "1023"});
    ASSERT_TRUE(WaitUntil([&] { return neighbours.ZunaFleetBytes().size() == 5u * cycle; })) << camera.Output();
    camera.Kill();
    ASSERT_TRUE(WaitUntil([&] { return !links.Connected(); }));
    // Clearing the list ends each cycle's camera process before the next one starts.
    cameras.clear();
  }
  // The count is waited for, since closing can trail the disconnect.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= baseline; })) << OpenDescriptors() << " > " << baseline;
  EXPECT_FALSE(board->GetZUNAConnect());
}

TEST_F(ZunaLinkTest, OnlyTheBridgeReachesThePorts) {
  StartLinks();
  // Through the bridge the camera connects; through usb0's address the port refuses.
  BoardProcess& bridged = Camera({"probe", "192.168.200.1", "1023"});
  ASSERT_TRUE(bridged.WaitForOutput("connected")) << bridged.Output();
  BoardProcess& viaUsb = Camera({"probe", kUsbAddress, "1023"});
  EXPECT_TRUE(viaUsb.WaitForOutput("refused")) << viaUsb.Output();
}

TEST_F(ZunaLinkTest, EthernetDownDropsTheCameraButKeepsListening) {
  ZUNALinkManager& links = StartLinks();
  BoardProcess& first = Camera({"hold", "192.168.200.1", "1023"});
  ASSERT_TRUE(WaitUntil([&] { return neighbours.ZunaFleetBytes() == "hello"; })) << first.Output();
  LogCapture log;
  // With ethernet down, the client is dropped and logged and both connection flags clear, yet port
  // 1023 keeps listening. A camera arriving after ethernet returns is therefore served without a
  // restart.
  ethernetUp.store(false);
  ASSERT_TRUE(log.WaitFor("Error Client Socket"));
  EXPECT_FALSE(links.Connected());
  EXPECT_FALSE(board->GetZUNAConnect());
  EXPECT_NE(Shell("ss -ltn").find(":1023 "), std::string::npos);
  ethernetUp.store(true);
  BoardProcess& second = Camera({"hold", "192.168.200.1", "1023"});
  EXPECT_TRUE(WaitUntil([&] { return links.Connected() && neighbours.ZunaFleetBytes() == "hellohello"; }))
      << second.Output();
}

TEST_F(ZunaLinkTest, TheSimulatedCameraIsAnsweredBuzzesAndEchoesTheTunnel) {
  std::vector<int> patterns;
  std::mutex patternsMutex;
  VehicleDataManager::Links vehicleLinks;
  vehicleLinks.ethernetUp = [] { return true; };
  vehicleLinks.vibrate = [&](KORA_NOTIFY_STATE state) {
    std::lock_guard<std::mutex> lock(patternsMutex);
    patterns.push_back(state);
  };
  auto* vehicle = new VehicleDataManager(Clock::System(), vehicleLinks);
  ASSERT_TRUE(VehicleDataManager::Adopt(vehicle));
  // Source 1 means each answer carries sig_speed but no sig_rpm.
  ConfigManager::Instance()->GetCalibConf()->Speed.Signal = 1;
  board->Speed.store(55);
  board->SetErrorCode(0);
  vehicle->Start(0, 0);
  ZUNALinkManager& links = StartLinks();
  // Calibrating with an event that may vibrate from 1 s to 2 s, then quiet.
  root.WriteFile("/tmp/companion.json", R"([{"from": 1, "to": 2, "evt": 4, "vib": 4, "calib": true}])");
  ZunaProcess camera(root, lan);
  ASSERT_TRUE(camera.Start({"--script", root.Path("/tmp/companion.json")})) << camera.Output();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(patternsMutex);
    return !patterns.empty();
  })) << camera.Log();
  EXPECT_TRUE(camera.WaitForLog("state", 2)) << camera.Log();
  ASSERT_TRUE(camera.WaitForLog("answer", 20)) << camera.Log();
  {
    std::lock_guard<std::mutex> lock(patternsMutex);
    // Every recorded pattern must be the one for vib 4, the only event in the script.
    for (int pattern : patterns) EXPECT_EQ(pattern, KORA_NOTIFY_COMPANION_4);
  }
  // Quiet again: calibration over.
  EXPECT_TRUE(WaitUntil([&] { return !board->ZUNACalib.load(); }));
  for (const std::string& line : camera.Entries("answer")) {
    // Each answer entry is a JSON line whose data object is the answer the box sent.
    const nlohmann::json entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry["data"]["sig_speed"], 55) << line;
    EXPECT_EQ(entry["data"]["kora_error"], 0) << line;
    EXPECT_FALSE(entry["data"].contains("sig_rpm")) << line;
  }
  // The tunnel: what the fleet back-end sends comes back from the camera.
  ASSERT_TRUE(WaitUntil([&] { return links.Connected(); })) << camera.Log();
  const std::string ping = "fleet bytes through the camera";
  // Bytes from the fleet side go to the camera, which sends them back, and they must reach the
  // fleet double unchanged.
  links.inputRawMessage(reinterpret_cast<const uint8_t*>(ping.data()), static_cast<long>(ping.size()));
  EXPECT_TRUE(WaitUntil([&] { return neighbours.ZunaFleetBytes() == ping; })) << camera.Log();
  EXPECT_TRUE(camera.Entries("bad").empty()) << camera.Log();
}

}  // namespace
