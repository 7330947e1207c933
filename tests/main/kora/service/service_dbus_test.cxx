// The service thread's D-Bus methods: golden replies of the handlers, and
// the same handlers on a private dbus-daemon with the board's bus policy,
// called by dbus-send as root and refused to another user.
#include "main/kora/service/service_dbus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "dbus/cdbus.h"
#include "dbus/clisten_message_list.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/base/singleton.h"
#include "tests/support/board_process.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_bus.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"

namespace {

using std::chrono::seconds;

// Model 33, Russian variant: a unit with a vehicle speed sensor.
constexpr char kVssSerial[] = "21030c410752550119";
// Model 37, "KR": no vehicle speed sensor.
constexpr char kPlainSerial[] = "25030c41074b520119";
constexpr char kUri[] = "rtsp://admin:s3cret@0.0.0.0/live";

template <size_t N>
void Fill(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

std::string Reply(const std::string& nic, int fps, const std::string& serial, const std::string& location) {
  return "nic%" + nic + "\nport%8080\nportr%554\nuri%" + kUri + "\nurifps%" + std::to_string(fps) +
         "\nassm%KORA\nmodel%KORA-7\nscope_nm%onvif://www.onvif.org/name/DSM\n"
         "scope_pf%onvif://www.onvif.org/Profile/Streaming\nscope_lc%onvif://www.onvif.org/location/" +
         location + "\nver%2.8.3\nsid%" + serial + "\nhid%00000000\n";
}

class ServiceDbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    board = Singleton<SharedManager>::Instance()->GetMemory();
    UseSerial(kVssSerial);
    calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    Fill(conf->VSTREAM.NIC, "eth0");
    conf->VSTREAM.PORT = 8080;
    conf->VSTREAM.PORTR = 554;
    Fill(conf->VSTREAM.URI, kUri);
    Fill(conf->VSTREAM.ASSM, "KORA");
    Fill(conf->VSTREAM.MODEL, "KORA-7");
    Fill(conf->VSTREAM.SCOPE_NM, "DSM");
    Fill(conf->VSTREAM.SCOPE_PF, "Streaming");
    // A location that fills its array has no terminator.
    Fill(conf->VSTREAM.SCOPE_LC, std::string(128, 'L'));
    conf->ZUNA_LINK.enable = false;
  }
  void TearDown() override {
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
    SaveImageManager::Destroy();
  }

  void UseSerial(const char* serial) { ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(serial)); }

  TestRoot root;
  SharedData* board = nullptr;
  const std::string location = std::string(128, 'L');
};

TEST_F(ServiceDbusTest, LiveRequestTakesTheBridgeFlagOnce) {
  board->SetUseBridge(true);
  std::string printed;
  {
    StdoutCapture out;
    EXPECT_EQ(DbusGetMethod("get_video_live"), Reply("br0", 15, "210312A7RU0125", location));
    EXPECT_FALSE(board->GetUseBridge());
    EXPECT_EQ(DbusGetMethod("get_video_live"), Reply("eth0", 30, "210312A7RU0125", location));
    printed = out.Text();
  }
  EXPECT_NE(printed.find("Call VISTRA 15 FPS\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Call VISTRA 30 FPS\n"), std::string::npos) << printed;
  // A connected smartphone keeps a unit with speed sensor at 15.
  board->SetSmartPhoneConnected(true);
  EXPECT_EQ(DbusGetMethod("get_video_live"), Reply("eth0", 15, "210312A7RU0125", location));
}

TEST_F(ServiceDbusTest, RequestKindsByTheirLeadingCharacters) {
  struct Case {
    const char* request;
    bool zunaLink;
    std::string reply;
    bool bridgeAfter;  // the bridge flag was set before each request
  };
  const std::string plain = Reply("eth0", 30, "210312A7RU0125", location);
  const Case cases[] = {
      // The plain request sees the bridge flag as clear and leaves it set.
      {"get_video", false, plain, true},
      {"get_videoX", false, plain, true},
      {"get_video_liv", false, plain, true},
      {"get_video_live_extra", false, Reply("br0", 15, "210312A7RU0125", location), false},
      // The companion link forces the bridge for live requests only.
      {"get_video_live", true, Reply("br0", 15, "210312A7RU0125", location), false},
      {"get_video", true, plain, true},
      {"get_vid", false, "get_unknown", true},
      {"", false, "get_unknown", true},
      {"GET_VIDEO", false, "get_unknown", true},
  };
  for (const Case& c : cases) {
    board->SetUseBridge(true);
    ConfigManager::Instance()->GetCalibConf()->ZUNA_LINK.enable = c.zunaLink;
    EXPECT_EQ(DbusGetMethod(c.request), c.reply) << c.request;
    EXPECT_EQ(board->GetUseBridge(), c.bridgeAfter) << c.request;
  }
}

TEST_F(ServiceDbusTest, UnitsWithoutSpeedSensorAlwaysAsk15) {
  UseSerial(kPlainSerial);
  std::string printed;
  {
    StdoutCapture out;
    EXPECT_EQ(DbusGetMethod("get_video_live"), Reply("eth0", 15, "250312A7KR0125", location));
    board->SetUseBridge(true);
    EXPECT_EQ(DbusGetMethod("get_video_live"), Reply("br0", 15, "250312A7KR0125", location));
    printed = out.Text();
  }
  EXPECT_EQ(printed.find("Call VISTRA"), std::string::npos) << printed;
}

TEST_F(ServiceDbusTest, RequestIsLoggedButNeverTheReply) {
  LogCapture log;
  std::string printed;
  {
    StdoutCapture out;
    DbusGetMethod("get_video_live");
    printed = out.Text();
  }
  EXPECT_TRUE(log.Contains("Listen Method : get_video_live\n")) << log.Text();
  EXPECT_EQ(log.Text().find("s3cret"), std::string::npos);
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
}

TEST_F(ServiceDbusTest, ActionsByTheirFirstTwelveCharacters) {
  struct Case {
    const char* request;
    DSM_OPERATION_MODE mode;
    const char* reply;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"action_play1", DSM_OPERATION_DETECT, "resp_play1", {"RecordManager::Send 7"}},
      {"action_play1XYZ", DSM_OPERATION_FACEID_CAPTURE, "resp_play1", {"RecordManager::Send 7"}},
      {"action_stop1", DSM_OPERATION_DETECT, "resp_stop1", {"RecordManager::Send 8"}},
      {"action_stop12", DSM_OPERATION_FACEID_CAPTURE, "resp_stop1",
       {"RecordManager::Send 8", "DataManager::SetCaptureResultOn 0"}},
      {"action_play", DSM_OPERATION_DETECT, "action_unknown", {}},
      {"action_play2", DSM_OPERATION_DETECT, "action_unknown", {}},
      {"x", DSM_OPERATION_DETECT, "action_unknown", {}},
      {"", DSM_OPERATION_DETECT, "action_unknown", {}},
  };
  RecordingNeighbours neighbours;
  LogCapture log;
  for (const Case& c : cases) {
    board->SetOperationMode(c.mode);
    EXPECT_EQ(DbusActionMethod(c.request), c.reply) << c.request;
    EXPECT_EQ(neighbours.Take(), c.calls) << c.request;
  }
  EXPECT_TRUE(log.Contains("Listen Method : action_play1XYZ\n"));
}

// The handlers served on the board's system bus by the service thread's
// object.
class ServiceDbusBusTest : public ServiceDbusTest {
 protected:
  struct ToolResult {
    int status = -1;
    std::string output;
  };

  ToolResult Call(const std::string& method, const std::string& argument, const std::vector<std::string>& asUser = {}) {
    std::vector<std::string> argv = asUser;
    argv.insert(argv.end(), {"/usr/bin/dbus-send", "--system", "--print-reply", "--reply-timeout=" + std::to_string(WaitBound().count()),
                             "--dest=kora7.method.servicemgr", "/kora7/method/objservicemgr", method,
                             "string:" + argument});
    BoardProcess tool(root, false);
    ToolResult result;
    if (!tool.Start(argv)) return result;
    result.status = tool.Wait().value_or(-1);
    result.output = tool.Output();
    return result;
  }

  void Serve(ChildProcess& server) {
    server.SetStderr(root.Path("/tmp/server.err"));
    ASSERT_TRUE(server.Start([] {
      // Creating the service registers the methods and receives.
      RService service;
      ChildProcess::NotifyReady();
      for (;;) pause();
    }));
    ASSERT_TRUE(server.WaitReady());
  }

  PrivateBus bus{root};
};

TEST_F(ServiceDbusBusTest, DbusSendGetsTheSettingsAndTheActionAnswers) {
  ChildProcess server;
  Serve(server);
  const ToolResult read = Call("kora7.method.get.read", "get_video");
  ASSERT_EQ(read.status, 0) << read.output;
  EXPECT_NE(read.output.find("string \"nic%eth0\nport%8080\nportr%554\nuri%" + std::string(kUri) + "\nurifps%30\n"),
            std::string::npos)
      << read.output;
  EXPECT_NE(read.output.find("\nhid%00000000\n\""), std::string::npos) << read.output;

  const ToolResult play = Call("kora7.method.action.action", "action_play1XYZ");
  EXPECT_NE(play.output.find("string \"resp_play1\""), std::string::npos) << play.output;
  const ToolResult unknown = Call("kora7.method.action.action", "x");
  EXPECT_NE(unknown.output.find("string \"action_unknown\""), std::string::npos) << unknown.output;
}

TEST_F(ServiceDbusBusTest, AnotherUserIsRefused) {
  ChildProcess server;
  Serve(server);
  // The user must reach the bus's socket inside the root.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "--"};
  const ToolResult read = Call("kora7.method.get.read", "get_video_live", nobody);
  EXPECT_NE(read.status, 0);
  EXPECT_NE(read.output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << read.output;
  EXPECT_EQ(read.output.find("s3cret"), std::string::npos);
  const ToolResult action = Call("kora7.method.action.action", "action_play1", nobody);
  EXPECT_NE(action.output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << action.output;
}

}  // namespace
