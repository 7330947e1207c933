// The legacy interlock server on TCP 38813 in the test's own network
// namespaces (a veth end "eth0" that is up), asked by client sockets that
// build their frames byte by byte; the recorder through recording
// neighbours, sounds and reboots through recorded device actions, the card
// and the settings on a laid-out board root.
#include "main/kora/net/legacy_sock_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interlock/common/interlock_frame.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/net/interlock_conf_record.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/tools.h"
#include "platform/host_effects.h"
#include "tests/interlock/common/interlock_test_frames.h"
#include "tests/support/clock_offset_for.h"
#include "tests/support/executor_process.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"
#include "tests/support/wait_until.h"

namespace {

// Address given to eth0 by SetUpTestSuite. A client bound to it reaches the server as a peer off
// the device rather than over loopback. The RTSP reply is expected to carry the same address.
constexpr char kEthAddress[] = "192.168.77.2";
// Stored by SetUp through WriteSerial. The serial test compares the reply against
// GetSerialFormatString, not against this text, so the formatted form is checked whatever it looks
// like.
constexpr char kSerial[] = "21030c410752550119";

// Reads four bytes big-endian starting at `at`; vector indexing is unchecked, so callers must keep
// at + 3 inside b. Example: bytes 00 02 08 03 give 0x00020803, the version word expected below.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Inverse of Be32, most significant byte first. Example: 1003 gives 00 00 03 EB, the bytes
// PlaySound requests carry.
std::vector<uint8_t> Be32Bytes(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A reply as it came: the header fields and the body before the end mark.
struct Reply {
  // Becomes true only after the whole header and all `length` bytes after it were read; every
  // other field is meaningful only then.
  bool received = false;
  uint8_t type = 0;
  // Header byte 5. Replies from the server are expected to carry 1 here.
  uint8_t direction = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
  // Header field at offset 15, counting the body plus the four end-mark bytes. A status-only reply
  // therefore has length 8, and `body` then holds length - 4 bytes.
  uint32_t length = 0;
  std::vector<uint8_t> body;
  // True when the last four bytes read equal the frame's expected end mark.
  bool endMark = false;
  // Why nothing was received, for a message, and whether the connection
  // was reset before a byte of a reply came.
  std::string failure;
  // Set only when the header read failed with ECONNRESET before any byte. The crowd test treats
  // exactly this case as a kernel reset worth asking again.
  bool resetUnanswered = false;
};

// One connection of the app: from loopback, or from eth0's address (a peer
// off the device as the server sees it).
class AppClient {
 public:
  // The socket is created in the initializer list and connects blocking. A failed connect is only
  // an EXPECT, so the test goes on and a later Send or Receive reports the problem.
  explicit AppClient(bool fromLan = false) : mSock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(LegacySockManager::kPort);
    if (fromLan) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, kEthAddress, &from.sin_addr);
      // The source address has to be bound before connect; afterwards the kernel would already
      // have chosen the loopback or eth0 source itself.
      EXPECT_EQ(bind(mSock.get(), reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
      inet_pton(AF_INET, kEthAddress, &to.sin_addr);
    } else {
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // Connect succeeds once the kernel completes the handshake into the listen queue, even while
    // the server has not accepted. This is why a full server still lets clients connect and send.
    mConnected = connect(mSock.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    EXPECT_TRUE(mConnected);
  }

  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
  // would end the test binary. The ASSERT returns only from Send.
  void Send(const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(send(mSock.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The next reply frame; received false when the server closed first.
  Reply Receive() const {
    // Reads the fixed-size header first to learn the length, then exactly that many further bytes.
    // Anything the server sends beyond one frame stays unread in the socket.
    Reply reply;
    std::vector<uint8_t> header;
    if (!ReadExactly(interlock::kHeaderSize, &header, &reply.failure)) {
      // ReadExactly shrinks its output to the bytes received only on a recv error. So an empty
      // header means the error came before any byte, and errno is still the one recv set.
      reply.resetUnanswered = header.empty() && errno == ECONNRESET;
      return reply;
    }
    reply.type = header[4];
    reply.direction = header[5];
    reply.src = Be32(header, 6);
    reply.dst = Be32(header, 10);
    reply.length = Be32(header, 15);
    std::vector<uint8_t> rest;
    // A length under 4 cannot hold the end mark; returning here keeps rest.end() - 4 below from
    // pointing before the start of rest.
    if (reply.length < 4) {
      reply.failure = "a length of " + std::to_string(reply.length);
      return reply;
    }
    // ReadExactly fills `failure` itself, so a timeout or close mid-body reports how many bytes
    // arrived.
    if (!ReadExactly(reply.length, &rest, &reply.failure)) return reply;
    reply.received = true;
    // Body is everything before the last four bytes. Example: length 9 gives a 5-byte body, a
    // status word plus one result byte.
    reply.body.assign(rest.begin(), rest.end() - 4);
    reply.endMark = std::vector<uint8_t>(rest.end() - 4, rest.end()) == std::vector<uint8_t>{'V', 'X', 0, 2};
    return reply;
  }

  // Whether the server closed the connection without sending a byte.
  bool ClosedWithoutReply() const {
    // True only for an orderly close with no data within one WaitBound. A timeout, a reply byte or
    // a reset (recv returning -1) all give false.
    uint8_t byte;
    pollfd ready{mSock.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(WaitBound().count())) <= 0) return false;
    return recv(mSock.get(), &byte, 1, 0) == 0;
  }

  // Closing releases the server's slot for this connection; the silent-client test depends on this
  // to let a waiting client in.
  void Close() { mSock.Reset(); }

 private:
  // Loops poll then recv until `size` bytes arrive, and each poll waits up to one WaitBound. The
  // whole read can therefore take several bounds when the data trickles in piece by piece.
  bool ReadExactly(size_t size, std::vector<uint8_t>* out, std::string* failure) const {
    out->resize(size);
    size_t got = 0;
    while (got < size) {
      pollfd ready{mSock.get(), POLLIN, 0};
      // A return of 0 is a timeout and a negative value a poll error. Both end the read with `out`
      // still at its full size.
      if (poll(&ready, 1, static_cast<int>(WaitBound().count())) <= 0) {
        *failure = "nothing within the wait bound after " + std::to_string(got) + " bytes";
        return false;
      }
      const ssize_t n = recv(mSock.get(), out->data() + got, size - got, 0);
      if (n < 0) {
        // errno is saved because building the message may change it; it is restored after the
        // resize so Receive can still see ECONNRESET.
        const int error = errno;
        *failure = std::string(std::strerror(error)) + " after " + std::to_string(got) + " bytes";
        // Only this path shrinks `out` to what arrived; Receive relies on that to tell "nothing at
        // all" from a partial header.
        out->resize(got);
        errno = error;
        return false;
      }
      // recv returning 0 means the server closed its end.
      if (n == 0) {
        *failure = "closed after " + std::to_string(got) + " bytes";
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // Owns the client socket. It closes on destruction or on Reset, which is how each Ask connection
  // ends after its reply.
  UniqueFd mSock;
  bool mConnected = false;
};

// One request on its own connection.
Reply Ask(uint8_t type, const std::vector<uint8_t>& body = {}) {
  // One request per connection. The client's socket closes when Ask returns, so the server sees
  // the peer leave right after answering.
  AppClient client;
  client.Send(TestFrame(type, body));
  return client.Receive();
}

// Sounds and reboots the handlers ask for.
class RecordedActions : public DataManager::DeviceActions {
 public:
  // Shared between the fixture and the actions object the api owns. Handlers may call from server
  // threads, so both reading and adding take the mutex.
  struct Log {
    std::mutex lock;
    std::vector<std::string> lines;
    void Add(const std::string& line) {
      std::lock_guard<std::mutex> hold(lock);
      lines.push_back(line);
    }
    std::vector<std::string> Lines() {
      std::lock_guard<std::mutex> hold(lock);
      return lines;
    }
  };
  // The shared_ptr keeps the log alive however long the api and its server outlive the call that
  // made them.
  explicit RecordedActions(std::shared_ptr<Log> log) : mLog(std::move(log)) {}
  void RequestReboot() override { mLog->Add("reboot"); }
  bool PlaySound(const std::string& path, int volume) override {
    // Format "play <path> <volume>", compared whole by SoundsAndTheLog.
    mLog->Add("play " + path + " " + std::to_string(volume));
    return true;
  }

 private:
  std::shared_ptr<Log> mLog;
};

class LegacySockManagerTest : public ::testing::Test {
 protected:
  // The shell command sets things up only when lan-eth0 is absent and the namespace has exactly
  // one link, loopback. On a host with more links the command fails and the suite stops before
  // touching anything. Finding lan-eth0 already there lets derived fixtures, each its own suite,
  // run this again without harm.
  static void SetUpTestSuite() {
    // Only in a fresh network namespace (loopback alone), never on the host.
    ASSERT_EQ(std::system("ip link show lan-eth0 >/dev/null 2>&1 || ("
                          "[ \"$(ip -o link show | wc -l)\" -eq 1 ] && ip link set lo up && "
                          "ip link add eth0 type veth peer name lan-eth0 && "
                          "ip addr add 192.168.77.2/24 dev eth0 && "
                          "ip link set lan-eth0 up && ip link set eth0 up)"),
              0);
  }

  void SetUp() override {
    // The shared state must exist before the server and its api are built, since handlers read the
    // board through SharedManager.
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    int major = 3;
    int minor = 7;
    // Micom version 3.7 comes back in the version reply as 3 * 256 + 7 = 775.
    SharedManager::Board()->SetMicomVersion(major, minor);
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(kSerial));
    LegacySockManager::Options options;
    // Discovery stays off so only the TCP server under test runs. The thread-count test relies on
    // this too.
    options.startDiscovery = false;
    options.api = std::make_unique<InterlockAPILEGACY>(std::make_unique<RecordedActions>(actions));
    // Called by the Log handler with the path to fill. It writes "log\n" there unless the test
    // cleared logExtracts. The flag is read at call time, so a test can switch it between
    // requests.
    options.api->SetLogExtractor([this](const char* path) {
      if (!logExtracts) return false;
      root.WriteFile(path, "log\n");
      return true;
    });
    // Options are moved in; options.api is empty afterwards and the server owns the api.
    server = std::make_unique<LegacySockManager>(std::move(options));
    ASSERT_EQ(server->Start(0, 0), 0);
    // Without this wait a client could connect before the listen socket exists and be refused.
    ASSERT_TRUE(WaitUntil([this] { return server->Listening(); }));
  }

  void TearDown() override {
    // The server goes first so its threads stop before the FaceID, config and shared singletons
    // they use are destroyed.
    server.reset();
    FaceIDManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }

  // The live settings the handlers use. Tests change them directly, and changes made here are not
  // on flash unless a handler stores them.
  calib_conf* Conf() { return ConfigManager::Instance()->GetCalibConf(); }

  // Declared first, so it is built before the members that use it and destroyed after them.
  TestRoot root;
  RecordingNeighbours neighbours;
  std::shared_ptr<RecordedActions::Log> actions = std::make_shared<RecordedActions::Log>();
  // Read by the log extractor above; true makes Log requests succeed.
  bool logExtracts = true;
  std::unique_ptr<LegacySockManager> server;
};

TEST_F(LegacySockManagerTest, VersionAndSerialAnswerTheSender) {
  const Reply version = Ask(interlock::kReadDeviceVersion);
  ASSERT_TRUE(version.received);
  EXPECT_EQ(version.type, interlock::kReadDeviceVersion);
  EXPECT_EQ(version.direction, 1);
  // TestFrame's default source is 4001, so the reply is addressed back to the sender.
  EXPECT_EQ(version.dst, 4001u);  // the request's source
  EXPECT_TRUE(version.endMark);
  // 16 = a 4-byte status, a 4-byte version word, a 4-byte micom word and the 4-byte end mark.
  EXPECT_EQ(version.length, 16u);
  EXPECT_EQ(Be32(version.body, 0), 0u);
  EXPECT_EQ(Be32(version.body, 4), 0x00020803u);
  EXPECT_EQ(Be32(version.body, 8), 3u * 256 + 7);

  const Reply serial = Ask(interlock::kReadSerialNumber);
  ASSERT_TRUE(serial.received);
  // 23 = 4 status + 1 count byte + 14 serial characters + 4 end mark; body[4] carries that count.
  EXPECT_EQ(serial.length, 23u);
  EXPECT_EQ(serial.body[4], 14);
  char expected[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(expected);
  EXPECT_EQ(std::string(serial.body.begin() + 5, serial.body.end()), std::string(expected, 14));
}

// A 32-byte body with the name in bytes 0..15 and the password in 16..31. Texts longer than 16
// would spill into the next field. With terminateName false the name field is filled with 16 'a'
// bytes and no NUL.
std::vector<uint8_t> LoginBody(const std::string& name, const std::string& password, bool terminateName = true) {
  std::vector<uint8_t> body(32, 0);
  std::copy(name.begin(), name.end(), body.begin());
  std::copy(password.begin(), password.end(), body.begin() + 16);
  if (!terminateName) std::fill(body.begin(), body.begin() + 16, 'a');
  return body;
}

// Every reply is 9 bytes long, a 4-byte zero status, a result byte and the end mark. Result 0
// accepts the login and 99 refuses it, including for a body shorter than 32 bytes.
TEST_F(LegacySockManagerTest, LoginChecksTheAccount) {
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    uint8_t result;
  } kCases[] = {
      {"right", LoginBody("admin", "8261"), 0},
      {"wrong password", LoginBody("admin", "8262"), 99},
      {"16-byte name without NUL", LoginBody("", "8261", false), 99},
      {"short body", {'a', 'd', 'm', 'i', 'n', 0}, 99},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Ask(interlock::kLogin, c.body);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, 9u);
    EXPECT_EQ(Be32(reply.body, 0), 0u);
    EXPECT_EQ(reply.body[4], c.result);
  }
}

// Several requests go on one connection and each gets its own reply, unlike the one-request
// connections of Ask.
TEST_F(LegacySockManagerTest, VehicleSignalsStreamOnOneConnection) {
  // The speed comes from CAN already (a change of source zeroes the speed).
  Conf()->Speed.Signal = 0;
  SharedData* board = SharedManager::Board();
  board->SetSpeed(100);
  board->SetRpm(1500);
  board->SetLeftTurnSignal(true);
  AppClient client;
  client.Send(TestFrame(interlock::kReadVehicleSignal, {1, 1}));  // CAN, miles
  Reply first = client.Receive();
  ASSERT_TRUE(first.received);
  EXPECT_EQ(first.length, 12u);
  EXPECT_EQ(first.body[4], 62);  // 100 km/h
  EXPECT_EQ(first.body[5], 1);
  EXPECT_EQ((first.body[6] << 8) | first.body[7], 1500);
  // The request's second byte set the speed type to miles; the first byte matched the current CAN
  // source, so Signal stays 0.
  EXPECT_EQ(Conf()->Speed.Type, 1);
  EXPECT_EQ(Conf()->Speed.Signal, 0);

  // 300 does not fit a byte. In km/h (second request byte 0) the reply shows 255, while the third
  // request in miles gives 186.
  board->SetSpeed(300);
  client.Send(TestFrame(interlock::kReadVehicleSignal, {1, 0}));
  Reply second = client.Receive();
  ASSERT_TRUE(second.received);
  EXPECT_EQ(second.body[4], 255);

  client.Send(TestFrame(interlock::kReadVehicleSignal, {1, 1}));
  Reply third = client.Receive();
  ASSERT_TRUE(third.received);
  EXPECT_EQ(third.body[4], 186);  // 300 km/h in miles
  client.Close();
}

TEST_F(LegacySockManagerTest, SimpleRequestsAnswerTheirRecords) {
  // The RTSP port 554 appears in the URL zero-padded to four digits, ":0554".
  SharedManager::Board()->SetRTSPIP(kEthAddress);
  Conf()->VSTREAM.PORTR = 554;
  std::snprintf(Conf()->VSTREAM.URI, sizeof(Conf()->VSTREAM.URI), "live");
  SharedManager::Board()->SetErrorCode(1 << 2);
  Conf()->MAGIC = calib_conf::kConfiguredBits;

  const Reply live = Ask(interlock::kLivePlay);
  ASSERT_TRUE(live.received);
  // 264 = 4 status + 256-byte URL field + 4 end mark.
  EXPECT_EQ(live.length, 264u);
  EXPECT_STREQ(reinterpret_cast<const char*>(live.body.data() + 4), "rtsp://192.168.77.2:0554/live");

  const Reply diagnosis = Ask(interlock::kDiagnosis);
  ASSERT_TRUE(diagnosis.received);
  EXPECT_EQ(diagnosis.length, 12u);
  // With error bit 2 set, the four diagnosis bytes after the status read 1, 0, 1, 1.
  EXPECT_EQ(std::vector<uint8_t>(diagnosis.body.begin() + 4, diagnosis.body.end()), (std::vector<uint8_t>{1, 0, 1, 1}));

  const Reply calibration = Ask(interlock::kCheckCalibration);
  ASSERT_TRUE(calibration.received);
  EXPECT_EQ(calibration.length, 9u);
  // With MAGIC holding all of kConfiguredBits, the calibration byte reads 1.
  EXPECT_EQ(calibration.body[4], 1);

  // Both types answer with a status word alone: length 8, zero status.
  for (uint8_t type : {interlock::kLiveDone, interlock::kSpeedCorrection}) {
    const Reply reply = Ask(type);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, 8u);
    EXPECT_EQ(Be32(reply.body, 0), 0u);
  }
}

// With CAN as source, CAN speed type 10 and board speed 50, one correction request moves the
// factor from 1000 to 1250. It then informs the neighbours exactly once through
// mpkgSetSpeedFactor.
TEST_F(LegacySockManagerTest, SpeedCorrectionScalesTheCanFactor) {
  Conf()->Speed.Signal = 0;  // CAN
  Conf()->CAN.Speed.Type = 10;
  Conf()->CAN.Speed.Factor = 1000;
  SharedManager::Board()->SetSpeed(50);
  ASSERT_TRUE(Ask(interlock::kSpeedCorrection).received);
  EXPECT_EQ(int32_t{Conf()->CAN.Speed.Factor}, 1250);
  EXPECT_EQ(neighbours.Calls(), std::vector<std::string>{"mpkgSetSpeedFactor"});
}

TEST_F(LegacySockManagerTest, DownloadsStayOnTheCard) {
  const std::string card = root.Path("/mnt/sdcard");
  std::filesystem::create_directories(card + "/NOR");
  root.WriteFile("/mnt/sdcard/NOR/x.mp4", "video");
  root.WriteFile("/etc/secret", "secret");
  // A link on the card pointing at a file off the card. Its name is a valid card path, but its
  // target is not.
  std::filesystem::create_symlink(root.Path("/etc/secret"), card + "/NOR/out.mp4");
  const struct {
    const char* request;
    uint32_t status;
    const char* path;
  } kCases[] = {
      {"NOR/x.mp4", 0, "/mnt/sdcard/NOR/x.mp4"},
      {"NOR/missing.mp4", 1003, ""},
      {"../../etc/passwd", 1003, ""},
      {"NOR/../NOR/x.mp4", 1003, ""},
      {"NOR/out.mp4", 1003, ""},
      {"/mnt/sdcard/NOR/x.mp4", 1003, ""},
      {"NOR", 1003, ""},
      {"", 1003, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    // The body includes the terminating NUL. The unterminated case below leaves it out on purpose.
    std::vector<uint8_t> body(c.request, c.request + std::strlen(c.request) + 1);
    const Reply reply = Ask(interlock::kDownloadVideo, body);
    ASSERT_TRUE(reply.received);
    // 136 = 4 status + 128-byte path field + 4 end mark.
    EXPECT_EQ(reply.length, 136u);
    EXPECT_EQ(Be32(reply.body, 0), c.status);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.body.data() + 4), c.path);
  }
  // A path without its terminator is refused too.
  const Reply unterminated = Ask(interlock::kDownloadVideo, std::vector<uint8_t>(200, 'a'));
  ASSERT_TRUE(unterminated.received);
  EXPECT_EQ(Be32(unterminated.body, 0), 1003u);
}

TEST_F(LegacySockManagerTest, TheRecordingListLeavesOutSlotsAndSkips) {
  for (const char* name : {"NOR/20240101_120000_DRO.mp4", "NOR/20240101_120000.mp4", "NOR/a_skip.mp4",
                           "EVT/20231231_235959_EVT.mp4"}) {
    root.WriteFile(std::string("/mnt/sdcard/") + name, "v");
  }
  const Reply reply = Ask(interlock::kRecList);
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.length, 136u);
  EXPECT_EQ(Be32(reply.body, 0), 0u);
  // The list is written to a file in the root, and the reply names that file rather than carrying
  // the list.
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.body.data() + 4), "/tmp/flist.json");
  const auto list = nlohmann::json::parse(root.ReadFile("/tmp/flist.json"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["dir"], "NOR");
  ASSERT_EQ(list[0]["filelist"].size(), 1u);
  EXPECT_EQ(list[0]["filelist"][0]["id"], 1);
  EXPECT_EQ(list[0]["filelist"][0]["filename"], "20240101_120000_DRO.mp4");
  EXPECT_EQ(list[0]["filelist"][0]["time"], "20240101120000");
  EXPECT_EQ(list[1]["dir"], "EVT");
  EXPECT_EQ(list[1]["filelist"][0]["time"], "20231231235959");
}

TEST_F(LegacySockManagerTest, RecordingStopsForTheAppAndRestartsWhenThePhoneLeaves) {
  const Reply stop = Ask(interlock::kDoRecord, {0});
  ASSERT_TRUE(stop.received);
  EXPECT_EQ(Be32(stop.body, 0), 0u);
  // Take returns the calls so far and clears them, so each check sees only the calls since the
  // last one.
  EXPECT_EQ(neighbours.Take(), std::vector<std::string>{"RecordManager::Send 11"});
  EXPECT_TRUE(SharedManager::Board()->LegacyClientActive.load());

  // The phone state only counts from the daemon on this device.
  {
    // Bound to eth0's address, so the server sees a remote peer. The request is dropped without a
    // neighbour call, and the connection closes with no reply.
    AppClient lan(true);
    lan.Send(TestFrame(interlock::kSetSmartPhoneState, {0}));
    EXPECT_TRUE(lan.ClosedWithoutReply());
  }
  EXPECT_TRUE(neighbours.Take().empty());
  {
    AppClient local;
    // The same request over loopback reaches the recorder and clears the client flag, yet it too
    // gets no reply frame.
    local.Send(TestFrame(interlock::kSetSmartPhoneState, {0}));
    EXPECT_TRUE(local.ClosedWithoutReply());
  }
  EXPECT_EQ(neighbours.Take(), std::vector<std::string>{"RecordManager::Send 1"});
  EXPECT_FALSE(SharedManager::Board()->LegacyClientActive.load());

  // Without a usable card nothing is switched.
  neighbours.SetCheckStorage(0);
  const Reply refused = Ask(interlock::kDoRecord, {1});
  ASSERT_TRUE(refused.received);
  EXPECT_EQ(Be32(refused.body, 0), 1003u);
  EXPECT_TRUE(neighbours.Take().empty());
}

TEST_F(LegacySockManagerTest, SoundsAndTheLog) {
  const Reply sound = Ask(interlock::kPlaySound, Be32Bytes(1003));
  ASSERT_TRUE(sound.received);
  EXPECT_EQ(Be32(sound.body, 0), 0u);
  // Sound number 1003 plays the en/ file 1020.wav at volume 128.
  EXPECT_EQ(actions->Lines(), std::vector<std::string>{"play /kora7/res/sound/WARN/en/1020.wav 128"});

  const Reply log = Ask(interlock::kLog);
  ASSERT_TRUE(log.received);
  EXPECT_EQ(Be32(log.body, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(log.body.data() + 4), "/tmp/kora_log.txt");
  // From here the extractor returns false, so the Log request answers 1003 with an empty path.
  logExtracts = false;
  const Reply failed = Ask(interlock::kLog);
  ASSERT_TRUE(failed.received);
  EXPECT_EQ(Be32(failed.body, 0), 1003u);
  EXPECT_STREQ(reinterpret_cast<const char*>(failed.body.data() + 4), "");
}

// A 32-byte name field, cut at 32 bytes and then without a NUL, followed by the announced size
// big-endian and the file bytes. The announced size need not match the bytes sent.
std::vector<uint8_t> UpdateBody(const std::string& name, uint32_t size, const std::string& file) {
  std::vector<uint8_t> body(32, 0);
  std::copy(name.begin(), name.begin() + static_cast<long>(std::min<size_t>(name.size(), 32)), body.begin());
  const std::vector<uint8_t> announced = Be32Bytes(size);
  body.insert(body.end(), announced.begin(), announced.end());
  body.insert(body.end(), file.begin(), file.end());
  return body;
}

TEST_F(LegacySockManagerTest, UpdatesAreWrittenOnlyUnderAPlainName) {
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t status;
    const char* written;
  } kCases[] = {
      {"path", UpdateBody("../x", 4, "data"), 1005, nullptr},
      {"nested", UpdateBody("a/b.zip", 4, "data"), 1005, nullptr},
      {"name without NUL", UpdateBody(std::string(32, 'u'), 4, "data"), 1005, nullptr},
      {"size beyond the request", UpdateBody("big.zip", 1000000, "data"), 1005, nullptr},
      {"plain name", UpdateBody("update.zip", 4, "data"), 0, "/tmp/update.zip"},
  };
  // Marks an update as pending for the neighbours before the requests come in.
  neighbours.SetUpdatePending(1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Ask(interlock::kUpdate, c.body);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, 9u);
    EXPECT_EQ(Be32(reply.body, 0), c.status);
    // Only the plain name is written, to /tmp, and it triggers CheckUpdateFile then UpdateProcess.
    // Every refused case answers 1005 with no neighbour call.
    if (c.written != nullptr) {
      EXPECT_EQ(root.ReadFile(c.written), "data");
      EXPECT_EQ(neighbours.Take(),
                (std::vector<std::string>{"SysUpdate::CheckUpdateFile 0", "SysUpdate::UpdateProcess"}));
    } else {
      EXPECT_TRUE(neighbours.Take().empty());
    }
  }
  // Neither the traversal name nor the oversized announcement left a file behind.
  EXPECT_FALSE(root.Exists("/x"));
  EXPECT_FALSE(root.Exists("/tmp/big.zip"));
  // The device restarts after an update, taken or not.
  EXPECT_TRUE(WaitUntil([this] { return actions->Lines() == std::vector<std::string>{"reboot"}; }));
}

TEST_F(LegacySockManagerTest, RestoreWritesTheFactorySettingsAndRestarts) {
  Conf()->MAGIC = calib_conf::kConfiguredBits;
  const Reply reply = Ask(interlock::kRestore);
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.length, 8u);
  EXPECT_EQ(Be32(reply.body, 0), 0u);
  // After restore, the stored magic no longer holds all configured bits.
  EXPECT_NE(ConfigManager::Instance()->GetCalibMagic() & calib_conf::kConfiguredBits, calib_conf::kConfiguredBits);
  EXPECT_TRUE(WaitUntil([this] { return actions->Lines() == std::vector<std::string>{"reboot"}; }));
}

// The vehicle profile through openssl, run by the simulated executor.
class LegacyVehicleFileTest : public LegacySockManagerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    // The executor starts before the base SetUp, so it already runs when the server and its
    // handlers start.
    ASSERT_TRUE(executor.Start()) << executor.Output();
    LegacySockManagerTest::SetUp();
  }
  // The profile text encrypted as the app sends it, with `passphrase`.
  std::string Encrypted(const std::string& plain, const std::string& passphrase) {
    // Encrypts with the openssl tool on the host, aes-128-ecb with a passphrase-derived key, and
    // returns the ciphertext. Paths and passphrase sit inside single quotes, so none may contain
    // one.
    root.WriteFile("/.board/profile.txt", plain);
    const std::string out = root.Path("/.board/profile.dat");
    const std::string command = "openssl aes-128-ecb -e -in '" + root.Path("/.board/profile.txt") + "' -out '" + out +
                                "' -pass 'pass:" + passphrase + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return root.ReadFile("/.board/profile.dat");
  }
  // Announced size big-endian, then the encrypted bytes.
  std::vector<uint8_t> VehicleFileBody(const std::string& file, uint32_t size) {
    std::vector<uint8_t> body = Be32Bytes(size);
    body.insert(body.end(), file.begin(), file.end());
    return body;
  }

  ExecutorProcess executor{root};
};

TEST_F(LegacyVehicleFileTest, TheVehicleProfileIsAppliedOnlyWhenItDecrypts) {
  const std::string good = Encrypted("[1]\nspeed.mid=291\nbaud_rate=250000\n", SecretSettings::VehicleProfilePassphrase());
  const std::string wrongKey = Encrypted("[1]\nspeed.mid=7\n", "another phrase");
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t status;
    int32_t mid;
    bool written;
  } kCases[] = {
      {"size beyond the request", VehicleFileBody(good, 1000000), 1004, 0, false},
      {"wrong key", VehicleFileBody(wrongKey, static_cast<uint32_t>(wrongKey.size())), 1004, 0, true},
      {"good", VehicleFileBody(good, static_cast<uint32_t>(good.size())), 0, 291, true},
  };
  // Mid starts at 0 so only a profile that decrypts can change it.
  Conf()->CAN.Speed.Mid = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removed each round, so the "not written" check concerns this request alone.
    std::filesystem::remove(root.Path("/tmp/zunainfo.dat"));
    const Reply reply = Ask(interlock::kWriteVehicleFile, c.body);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, 8u);
    EXPECT_EQ(Be32(reply.body, 0), c.status);
    EXPECT_EQ(int32_t{Conf()->CAN.Speed.Mid}, c.mid);
    if (!c.written) {
      EXPECT_FALSE(root.Exists("/tmp/zunainfo.dat"));
    }
  }
  // The baud rate from the good profile remains after the loop.
  EXPECT_EQ(int32_t{Conf()->CAN.Baudrate}, 250000);
}

// Counts the directory's entries. For /proc/self/fd the iterator's own descriptor is among them,
// alike in the before and after counts.
size_t EntriesIn(const char* folder) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// What a process's threads and descriptors are, for a failure's message:
// each thread's name and each descriptor's target.
std::string ThreadsAndDescriptors() {
  std::string text = "threads:";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    text += " " + name;
  }
  text += "; descriptors:";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The error_code overload keeps a descriptor closed between listing and reading from throwing;
    // its target then shows empty.
    text += " " + fd.path().filename().string() + "->" + std::filesystem::read_symlink(fd.path(), error).string();
  }
  return text;
}

// A counter of the kernel's TCP statistics in this network namespace
// (/proc/net/netstat: a line of names, then one of values).
uint64_t TcpExtCounter(const std::string& name) {
  std::ifstream netstat("/proc/net/netstat");
  std::string names;
  std::string values;
  // Lines are read in pairs, a line of names and then its values. Only the TcpExt pair is
  // searched, and 0 is returned when the counter is not found.
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    std::string word;
    // The label word is skipped on both lines so names and values stay in step.
    nameWords >> word;  // "TcpExt:"
    valueWords >> word;
    uint64_t value = 0;
    while (nameWords >> word && valueWords >> value) {
      if (word == name) return value;
    }
  }
  return 0;
}

TEST_F(LegacySockManagerTest, AHundredClientsAtOnce) {
  const size_t threadsBefore = EntriesIn("/proc/self/task");
  const size_t descriptorsBefore = EntriesIn("/proc/self/fd");
  const std::string before = ThreadsAndDescriptors();
  // A header alone that announces a length of 0x7FFFFFFF with no body behind it.
  std::vector<uint8_t> huge = TestFrame(interlock::kReadDeviceVersion, {}, 4001, 2001, 0x7FFFFFFF);
  huge.resize(interlock::kHeaderSize);
  const std::vector<uint8_t> version = TestFrame(interlock::kReadDeviceVersion, {});
  // The first 12 bytes of a valid header, with the rest never sent.
  const std::vector<uint8_t> half(version.begin(), version.begin() + 12);

  constexpr int kClients = 100;
  std::vector<std::unique_ptr<AppClient>> silent;
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  std::atomic<int> valid{0};
  std::atomic<int> resets{0};
  const uint64_t overflowsBefore = TcpExtCounter("ListenOverflows");
  std::mutex failuresLock;
  std::string failures;
  std::atomic<size_t> mostActive{0};
  // Of i = 0..99, residue 0 gives 17 silent clients, residues 1 to 3 give 51 valid askers (17
  // each), and residues 4 and 5 give 16 each. Residue 4 alternates between 300 junk bytes (i % 12
  // == 4) and the huge header.
  for (int i = 0; i < kClients; ++i) {
    switch (i % 6) {
      case 0:  // a client that says nothing until the end
        silent.push_back(std::make_unique<AppClient>());
        break;
      case 1:
      case 2:
      case 3: {
        const uint8_t type = i % 6 == 1 ? interlock::kReadDeviceVersion
                                        : (i % 6 == 2 ? interlock::kReadSerialNumber : interlock::kLogin);
        // Counted on this thread before the asker starts, so `valid` is final once the threads are
        // joined.
        ++valid;
        askers.emplace_back([type, &answered, &resets, &failuresLock, &failures] {
          // While the silent clients hold every place (for the server's
          // receive time-out) the kernel's accept queue overflows, and on a
          // loaded machine it gives up on connections it had half opened
          // (the client saw them connected) and resets them: an app asks
          // again, as these do a few times.
          constexpr int kAttempts = 4;
          Reply reply;
          for (int attempt = 0; attempt < kAttempts; ++attempt) {
            reply = Ask(type, type == interlock::kLogin ? LoginBody("admin", "8261") : std::vector<uint8_t>{});
            // Only a reset before any reply byte is retried, at most four times. A timeout or
            // close is recorded as a failure at once.
            if (!reply.resetUnanswered) break;
            ++resets;
          }
          if (reply.received) {
            ++answered;
            return;
          }
          std::lock_guard<std::mutex> hold(failuresLock);
          failures += " type " + std::to_string(type) + ": " + reply.failure + ";";
        });
        break;
      }
      default:  // garbage, a false length, half a frame
        askers.emplace_back([i, &huge, &half] {
          // The client closes as the lambda returns, right after its bytes are sent.
          AppClient client;
          client.Send(i % 6 == 4 ? (i % 12 == 4 ? std::vector<uint8_t>(300, 0xEE) : huge) : half);
        });
        break;
    }
    // Sampled once per started client, so this is the most seen at those moments, not a continuous
    // watch.
    mostActive.store(std::max(mostActive.load(), server->ActiveClients()));
  }
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(answered.load(), valid.load()) << "unanswered:" << failures;
  // Only the kernel's overflow resets a connection before the server saw it.
  if (resets.load() > 0) {
    std::printf("%d connection(s) reset by the kernel before the server took them: asked again\n", resets.load());
    // Each reset must be matched by a rise in the kernel's listen-overflow counter in this
    // namespace.
    EXPECT_GT(TcpExtCounter("ListenOverflows"), overflowsBefore) << resets.load() << " connections reset";
  }
  EXPECT_LE(mostActive.load(), LegacySockManager::kMaxClients);

  // Closing the silent clients frees their slots; after that the server must drop to zero active
  // clients.
  silent.clear();
  EXPECT_TRUE(WaitUntil([this] { return server->ActiveClients() == 0; }));
  // The server's client threads and sockets are all gone again.
  EXPECT_TRUE(WaitUntil([&] {
    return EntriesIn("/proc/self/task") <= threadsBefore && EntriesIn("/proc/self/fd") <= descriptorsBefore;
  })) << "before: " << before << "\nafter: " << ThreadsAndDescriptors();
}

// The threads of this process, from the kernel's one-line count.
size_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The count follows "Threads:" after whitespace, which stoul skips. A missing line gives 0.
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST_F(LegacySockManagerTest, AllItsThreadsRunOnceItListens) {
  // Whoever waits for Listening() before counting the process's threads
  // (as the crowd test does) finds every thread of the server there: the
  // accept loop and the reboot watcher. Looked at the instant the flag
  // turns, in rounds, since a late thread shows only in some.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const size_t threadsBefore = ThreadCount();
    LegacySockManager::Options options;
    // A port beside the fixture's server, so both listen at once without clashing.
    options.port = LegacySockManager::kPort + 1;
    options.startDiscovery = false;
    options.api = std::make_unique<InterlockAPILEGACY>(std::make_unique<RecordedActions>(actions));
    // Destroyed at the end of each round, so its threads are gone before the next round's count.
    LegacySockManager other(std::move(options));
    ASSERT_EQ(other.Start(0, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return other.Listening(); }, WaitBound(), std::chrono::milliseconds(0)));
    // Exactly two more threads. A third thread, or one started after the flag turned, fails in
    // some round.
    EXPECT_EQ(ThreadCount(), threadsBefore + 2);
  }
}

TEST(InterlockSoundTable, NumbersNameTheirFiles) {
  const struct {
    int number;
    const char* lang;
    const char* path;
  } kCases[] = {
      {1, "ko/", "/kora7/res/sound/WARN/1000.wav"},
      {2, "ko/", "/kora7/res/sound/WARN/1001.wav"},
      {1003, "ko/", "/kora7/res/sound/WARN/ko/1020.wav"},
      {1004, "ko/", ""},
      {1004, "en/", "/kora7/res/sound/WARN/en/hindi/1020.wav"},
      {5002, "en/", "/kora7/res/sound/WARN/2021.wav"},
      {997, "en/", "/kora7/res/sound/WARN/0997.wav"},
      {3000, "ru/", "/kora7/res/sound/WARN/ru/3000.wav"},
      {3010, "en/", ""},
      {9061, "en/", "/kora7/res/sound/WARN/9061.wav"},
      {0, "en/", ""},
      {5005, "en/", ""},
      {static_cast<int>(0x80000003u), "en/", ""},  // a u32 from the request
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    // The cases pin the mapping: some numbers take the language folder and others do not. 997 is
    // padded to four digits, 1004 goes to en/hindi only in en/, and numbers without a sound give
    // "".
    EXPECT_EQ(InterlockAPILEGACY::SoundPathFor(c.number, c.lang), c.path);
  }
}

TEST_F(LegacySockManagerTest, FramesThatAreNotRequestsGetNoReply) {
  const std::vector<uint8_t> version = TestFrame(interlock::kReadDeviceVersion, {});
  // A whole valid frame plus one extra byte: the request must fill the received bytes exactly, or
  // it gets no reply.
  std::vector<uint8_t> trailing = version;
  trailing.push_back(0);
  std::vector<uint8_t> huge = TestFrame(interlock::kReadDeviceVersion, {}, 4001, 2001, 0x7FFFFFFF);
  huge.resize(interlock::kHeaderSize);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"type 1", TestFrame(1, {0})},
      {"type 4", TestFrame(4, {0})},
      {"type 200", TestFrame(200, {0})},
      {"trailing bytes", trailing},
      {"Length 0x7FFFFFFF", huge},
      {"junk", std::vector<uint8_t>(64, 'x')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AppClient client;
    client.Send(c.bytes);
    EXPECT_TRUE(client.ClosedWithoutReply());
  }
  // A client that leaves halfway costs nothing either.
  {
    // The client leaves after 10 header bytes, and the version request after it must still be
    // answered.
    AppClient half;
    half.Send(std::vector<uint8_t>(version.begin(), version.begin() + 10));
  }
  EXPECT_TRUE(Ask(interlock::kReadDeviceVersion).received);
}

TEST_F(LegacySockManagerTest, SixteenSilentClientsHoldTheOthersBack) {
  std::vector<std::unique_ptr<AppClient>> silent;
  // kMaxClients connections that never send fill every slot the server has.
  for (size_t i = 0; i < LegacySockManager::kMaxClients; ++i) silent.push_back(std::make_unique<AppClient>());
  ASSERT_TRUE(WaitUntil([this] { return server->ActiveClients() == LegacySockManager::kMaxClients; }));

  // It connects through the kernel's queue and sends, but the server takes it only when a slot
  // frees.
  AppClient waiting;
  waiting.Send(TestFrame(interlock::kReadDeviceVersion, {}));
  // Still held back a moment later.
  usleep(300 * 1000);
  EXPECT_EQ(server->ActiveClients(), LegacySockManager::kMaxClients);

  // One slot freed: the waiting client is served, since Receive waits up to a WaitBound per read.
  silent.front()->Close();
  const Reply reply = waiting.Receive();
  EXPECT_TRUE(reply.received);
  EXPECT_LE(server->ActiveClients(), LegacySockManager::kMaxClients);
}

// The configuration record with the simulated executor setting the clock.
class LegacyConfTest : public LegacySockManagerTest {
 protected:
  static constexpr size_t kRecordSize = InterlockConfRecord::kSize;

  // FTPPW and SoundLevel are set on the live settings only. Stored() shows what a Write_Conf
  // actually put on flash.
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
    ASSERT_TRUE(executor.Start()) << executor.Output();
    LegacySockManagerTest::SetUp();
    std::snprintf(Conf()->ETH.FTPPW, sizeof(Conf()->ETH.FTPPW), "ftp-secret");
    Conf()->DSM.SoundLevel = 4;
  }

  // The record as Read_Conf shows it.
  std::vector<uint8_t> ReadRecord() {
    const Reply reply = Ask(interlock::kReadConf);
    EXPECT_TRUE(reply.received);
    // 804 = 4 status + the 796-byte record + 4 end mark.
    EXPECT_EQ(reply.length, 804u);
    // A wrong size returns a zeroed record, so callers can index any byte of it without reading
    // past the end.
    if (reply.body.size() != 4 + kRecordSize) return std::vector<uint8_t>(kRecordSize, 0);
    EXPECT_EQ(Be32(reply.body, 0), 0u);
    return std::vector<uint8_t>(reply.body.begin() + 4, reply.body.end());
  }

  // Year big-endian at 75..78, month at 79, day at 80, then 10 and 30 at 81 and 82. The clock
  // tests expect these as the time 10:30.
  static void PutYear(std::vector<uint8_t>* record, uint32_t year, uint8_t month = 3, uint8_t day = 14) {
    const std::vector<uint8_t> be = Be32Bytes(year);
    std::copy(be.begin(), be.end(), record->begin() + 75);
    (*record)[79] = month;
    (*record)[80] = day;
    (*record)[81] = 10;
    (*record)[82] = 30;
  }

  // The settings as they are on flash.
  calib_conf Stored() {
    // Saves the live settings, reloads from flash into them to copy what is stored, then puts the
    // live ones back. Restoring last keeps the test's live state unchanged.
    const calib_conf live = *Conf();
    EXPECT_TRUE(ConfigManager::Instance()->ReadConfiguration());
    const calib_conf stored = *Conf();
    *Conf() = live;
    return stored;
  }

  ExecutorProcess executor{root};
};

TEST_F(LegacyConfTest, ReadConfShowsTheSettings) {
  calib_conf* conf = Conf();
  conf->Miscellaneous.MirrorDisplay = false;
  conf->Speed.Signal = 1;  // GPS
  conf->Speed.Type = 1;
  conf->DSM.Drowsiness.Sensitivity = 3;
  conf->DSM.Seatbelt.DriverPos = 1;
  conf->VSTREAM.PORT = 8080;
  conf->VSTREAM.PORTR = 554;
  std::snprintf(conf->VSTREAM.URI, sizeof(conf->VSTREAM.URI), "user=admin_password=abc_live");
  std::snprintf(conf->Timezone, sizeof(conf->Timezone), "Europe/Berlin");
  conf->Miscellaneous.absence_working_speed = 300;
  conf->ETH.FMSIPORT = 5001;
  // Cleared first: reading the record must set the client flag again.
  SharedManager::Board()->LegacyClientActive.store(false);

  const std::vector<uint8_t> record = ReadRecord();
  ASSERT_EQ(record.size(), kRecordSize);
  const time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  const struct {
    const char* name;
    size_t offset;
    uint8_t value;
  } kBytes[] = {
      {"Dip_Switch", 0, 1},        {"Drowsiness_sensitivity", 4, 3}, {"Driver_Position", 24, 1},
      {"Sound_Level", 25, 4},      {"Mirror_Display inverted", 92, 1}, {"ZUNA_Record", 336, 0},
      {"ZUNA_FMS", 337, 7},        {"SPEED SIGNAL: GPS", 340, 0},   {"SPEED TYPE", 341, 1},
      {"ABSENCE SPEED capped", 775, 255},
  };
  // Each named byte at its offset. GPS as speed signal shows as 0, and an absence speed of 300
  // shows capped at 255.
  for (const auto& b : kBytes) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(record[b.offset], b.value);
  }
  EXPECT_EQ(Be32(record, 75), static_cast<uint32_t>(local.tm_year + 1900));
  EXPECT_EQ(record[79], local.tm_mon + 1);
  EXPECT_EQ(Be32(record, 235), 5001u);
  EXPECT_EQ(Be32(record, 374), 8080u);
  EXPECT_EQ(Be32(record, 378), 554u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 43), "Europe/Berlin");
  // The stored FTP password appears only as eight asterisks, while the stream URI is shown in
  // full.
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 303), "********");
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 382), "user=admin_password=abc_live");
  EXPECT_TRUE(SharedManager::Board()->LegacyClientActive.load());
}

// A record the app changed (sound level, mirror, speed signal, port,
// password kept behind its mask) with a year the clock does not take: saved,
// the clock left alone, the device restarts.
TEST_F(LegacyConfTest, WriteConfSavesThenRestartsWithoutAnOldYear) {
  const long long offsetBefore = HostEffects::ClockOffsetSeconds();
  std::vector<uint8_t> record = ReadRecord();
  record[25] = 2;    // Sound_Level
  // The mirror byte is inverted: 0 here is stored as MirrorDisplay true.
  record[92] = 0;    // Mirror_Display: the mirror on
  // 1 here means CAN and is stored as Signal 0, the reverse of ReadConf showing GPS (Signal 1) as
  // 0.
  record[340] = 1;   // SPEED SIGNAL: CAN
  // Byte 101 is one of the bytes the table leaves to the app (see the table test below).
  record[101] = 0x5A;  // an unnamed byte
  const std::vector<uint8_t> port = Be32Bytes(9000);
  std::copy(port.begin(), port.end(), record.begin() + 378);
  PutYear(&record, 2019);

  const Reply reply = Ask(interlock::kWriteConf, record);
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.length, 8u);
  EXPECT_EQ(Be32(reply.body, 0), 0u);
  const calib_conf stored = Stored();
  EXPECT_EQ(stored.DSM.SoundLevel, 2);
  EXPECT_TRUE(stored.Miscellaneous.MirrorDisplay);
  EXPECT_EQ(stored.Speed.Signal, 0);
  EXPECT_EQ(int32_t{stored.VSTREAM.PORTR}, 9000);
  // The record carried the mask, so the stored password stays the one already set.
  EXPECT_STREQ(stored.ETH.FTPPW, "ftp-secret");
  EXPECT_TRUE(WaitUntil([this] { return actions->Lines() == std::vector<std::string>{"reboot"}; }));
  // No date command ran, and the clock offset is unchanged.
  EXPECT_EQ(executor.Log().find("date -u"), std::string::npos) << executor.Log();
  EXPECT_EQ(HostEffects::ClockOffsetSeconds(), offsetBefore);
  // The unnamed byte reads back as written.
  EXPECT_EQ(ReadRecord()[101], 0x5A);
}

TEST_F(LegacyConfTest, WriteConfSetsTheClockToAValidYear) {
  std::vector<uint8_t> record = ReadRecord();
  PutYear(&record, 2031, 7, 9);
  // A new password written into the 32-byte field at 303 replaces the stored one.
  std::snprintf(reinterpret_cast<char*>(record.data() + 303), 32, "new-pass");
  const Reply reply = Ask(interlock::kWriteConf, record);
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(Be32(reply.body, 0), 0u);
  EXPECT_STREQ(Stored().ETH.FTPPW, "new-pass");
  EXPECT_TRUE(executor.WaitForLog("tool hwclock -wu")) << executor.Log();
  EXPECT_TRUE(WaitUntil([this] { return actions->Lines() == std::vector<std::string>{"reboot"}; }));

  // Offset for 2031-07-09 at the 10:30 written by PutYear.
  const long long wanted = ClockOffsetFor(2031, 7, 9, 10, 30);
  // The offset was taken a moment before `now`: only a cap on that moment.
  EXPECT_LE(std::llabs(HostEffects::ClockOffsetSeconds() - wanted),
            std::chrono::duration_cast<std::chrono::seconds>(WaitBound()).count());
}

// TZ naming the root's /tmp/localtime while it lives, as run-board sets it
// for the board (the box's /etc/localtime points at that link).
class BoardZone {
 public:
  // TZ's old value is copied, since a later setenv may invalidate getenv's pointer. It is set to
  // ":<path>" and tzset rereads it; the destructor puts back the old value or unsets it.
  explicit BoardZone(const TestRoot& root) : mHad(std::getenv("TZ") != nullptr) {
    if (mHad) mOwn = std::getenv("TZ");
    setenv("TZ", (":" + root.Path("/tmp/localtime")).c_str(), 1);
    tzset();
  }
  ~BoardZone() {
    if (mHad) {
      setenv("TZ", mOwn.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  BoardZone(const BoardZone&) = delete;
  BoardZone& operator=(const BoardZone&) = delete;

 private:
  bool mHad;
  std::string mOwn;
};

// A record that brings a new zone with the manual time: the time is read in
// the new zone, on a device whose zone comes from the root's link.
TEST_F(LegacyConfTest, WriteConfSetsTheClockInTheZoneItBrings) {
  SetTimezone();  // the settings' zone, as at start-up
  BoardZone zone(root);
  // The zone must differ from the one the record brings, or the test could not show which zone the
  // time was read in.
  ASSERT_STRNE(Conf()->Timezone, "Europe/Berlin");

  std::vector<uint8_t> record = ReadRecord();
  // Clears the whole 32-byte zone field (43..74) first, so no bytes of the old zone remain after
  // the new text's NUL.
  std::fill(record.begin() + 43, record.begin() + 75, 0);
  std::strcpy(reinterpret_cast<char*>(record.data() + 43), "Europe/Berlin");
  PutYear(&record, 2031, 3, 4);
  const Reply reply = Ask(interlock::kWriteConf, record);
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(Be32(reply.body, 0), 0u);
  EXPECT_TRUE(executor.WaitForLog("tool hwclock -wu")) << executor.Log();
  EXPECT_NE(executor.Log().find(DateRequestFor("Europe/Berlin", 2031, 3, 4, 10, 30)), std::string::npos)
      << executor.Log();
}

// Records that are not whole or carry a value no setting can hold, and a
// flash that cannot be written: 1001, nothing stored, no restart.
TEST_F(LegacyConfTest, WriteConfRefusesWhatItCannotStore) {
  const std::vector<uint8_t> good = ReadRecord();
  auto with = [&good](size_t offset, uint8_t value) {
    std::vector<uint8_t> record = good;
    record[offset] = value;
    return record;
  };
  std::vector<uint8_t> port = good;
  // 70000 does not fit a 16-bit port, written into the port field at 235.
  const std::vector<uint8_t> big = Be32Bytes(70000);
  std::copy(big.begin(), big.end(), port.begin() + 235);
  std::vector<uint8_t> shortRecord(good.begin(), good.end() - 1);
  std::vector<uint8_t> longRecord = good;
  longRecord.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> record;
  } kCases[] = {
      {"795 bytes", shortRecord},
      {"797 bytes", longRecord},
      {"empty", {}},
      {"Dhcp 2", with(201, 2)},
      {"Mirror_Display 7", with(92, 7)},
      {"SPEED SIGNAL 2", with(340, 2)},
      {"Port 70000", port},
  };
  Conf()->DSM.SoundLevel = 4;
  for (auto c : kCases) {
    SCOPED_TRACE(c.name);
    // Sound level 1 is put into each record long enough to hold it. The unchanged level 4
    // afterwards proves nothing landed.
    if (c.record.size() > 25) c.record[25] = 1;  // a change that must not land
    const Reply reply = Ask(interlock::kWriteConf, c.record);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, 8u);
    EXPECT_EQ(Be32(reply.body, 0), 1001u);
    EXPECT_EQ(Conf()->DSM.SoundLevel, 4);
  }

  // The flash cannot be written: the live settings stay as they were.
  const std::string flash = root.Path("/dev/mtd3");
  ASSERT_TRUE(root.Exists("/dev/mtd3"));
  const std::string kept = root.ReadFile("/dev/mtd3");
  // A directory in the flash file's place makes the store fail. The file is put back afterwards
  // for later tests.
  std::filesystem::remove(flash);
  std::filesystem::create_directory(flash);
  const Reply failed = Ask(interlock::kWriteConf, with(25, 1));
  ASSERT_TRUE(failed.received);
  EXPECT_EQ(Be32(failed.body, 0), 1001u);
  EXPECT_EQ(Conf()->DSM.SoundLevel, 4);
  std::filesystem::remove(flash);
  root.WriteFile("/dev/mtd3", kept);

  // No refused record asked for a reboot or ran date.
  EXPECT_FALSE(server->Api()->RebootRequested());
  EXPECT_EQ(executor.Log().find("date -u"), std::string::npos);
}

TEST(InterlockConfRecordTable, FieldsLieInsideTheRecordWithoutOverlap) {
  // Each byte records the index of the field that claims it. A second claim fails, and so does a
  // field reaching past kSize.
  std::vector<int> owner(InterlockConfRecord::kSize, -1);
  const auto& fields = InterlockConfRecord::Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].label);
    ASSERT_LE(fields[i].offset + fields[i].width, InterlockConfRecord::kSize);
    for (size_t b = fields[i].offset; b < size_t{fields[i].offset} + fields[i].width; ++b) {
      EXPECT_EQ(owner[b], -1) << "byte " << b;
      owner[b] = static_cast<int>(i);
    }
  }
  // The bytes left to the app.
  for (size_t b : {101, 339, 342, 373, 510, 739, 776, 795}) EXPECT_EQ(owner[b], -1) << b;
}

TEST(InterlockConfRecordTable, DisplayLinesMaskPasswords) {
  InterlockConfRecord::Bytes record{};
  calib_conf conf;
  std::snprintf(conf.ETH.FTPPW, sizeof(conf.ETH.FTPPW), "ftp-secret");
  std::snprintf(conf.VSTREAM.URI, sizeof(conf.VSTREAM.URI), "user=admin_password=abc_live");
  conf.DSM.SoundLevel = 3;
  std::tm now = {};
  // tm_year counts years since 1900, so the display line shows 2026.
  now.tm_year = 2026 - 1900;
  InterlockConfRecord::Read(conf, now, &record);
  std::string text;
  for (const std::string& line : InterlockConfRecord::Lines(record)) text += line + "\n";
  EXPECT_NE(text.find(" Sound_Level : [3]\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" Manual_time_year : [2026]\n"), std::string::npos);
  EXPECT_NE(text.find(" FTP_passwd : [********]\n"), std::string::npos);
  EXPECT_EQ(text.find("ftp-secret"), std::string::npos);
  EXPECT_EQ(text.find("abc"), std::string::npos);
}

// Face-ID commands on a store of three drivers.
class LegacyFaceTest : public LegacySockManagerTest {
 protected:
  void SetUp() override {
    LegacySockManagerTest::SetUp();
    for (const char* name : {"Alice", "Bob", "Carol"}) {
      // Three drivers of type 2, each with feature1 filled with its name's first letter. The reply
      // checks find them by that.
      _DataFaceID face = {};
      face.type = 2;
      std::snprintf(face.name, sizeof(face.name), "%s", name);
      std::memset(face.feature1, name[0], sizeof(face.feature1));
      ASSERT_TRUE(FaceIDManager::Instance()->AddFaceID(face));
    }
  }

  // Command word, index word, then any data, all big-endian.
  static std::vector<uint8_t> Command(uint32_t command, uint32_t index, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> body = Be32Bytes(command);
    const std::vector<uint8_t> at = Be32Bytes(index);
    body.insert(body.end(), at.begin(), at.end());
    body.insert(body.end(), data.begin(), data.end());
    return body;
  }

  // An upload of `entries` full entries announcing `count`.
  static std::vector<uint8_t> Upload(uint32_t count, const std::vector<std::string>& entries) {
    // 44 zero bytes, the announced count at 44..47, then 4138-byte entries. Each entry holds its
    // index at byte 3, a 1 at byte 7, the name from 8 and 0x33 from 42 on.
    std::vector<uint8_t> data(44, 0);
    const std::vector<uint8_t> announced = Be32Bytes(count);
    data.insert(data.end(), announced.begin(), announced.end());
    for (size_t i = 0; i < entries.size(); ++i) {
      std::vector<uint8_t> entry(4138, 0);
      entry[3] = static_cast<uint8_t>(i + 1);
      entry[7] = 1;
      std::copy(entries[i].begin(), entries[i].end(), entry.begin() + 8);
      std::fill(entry.begin() + 42, entry.end(), 0x33);
      data.insert(data.end(), entry.begin(), entry.end());
    }
    return Command(4, 0, data);
  }

  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    FaceIDManager* faces = FaceIDManager::Instance();
    // Indices run from 1; a slot GetFaceID cannot read is skipped.
    for (int i = 1; i <= faces->GetFaceIDSize(); ++i) {
      _DataFaceID face;
      if (faces->GetFaceID(i, face)) names.emplace_back(face.name);
    }
    return names;
  }
};

TEST_F(LegacyFaceTest, DownloadsCarryTheList) {
  const struct {
    uint32_t command;
    size_t entry;
  } kCases[] = {{5, 4138}, {7, 36}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const Reply reply = Ask(28, Command(c.command, 0));
    ASSERT_TRUE(reply.received);
    // Command 7 (36-byte entries) gives 4 + 108 = 112 and a length of 140. Command 5 (4138-byte
    // entries) gives 12418 and 12446.
    const size_t size = 4 + 3 * c.entry;
    EXPECT_EQ(reply.length, size + 28);
    ASSERT_EQ(reply.body.size(), 24 + size);
    EXPECT_EQ(Be32(reply.body, 0), 0u);
    EXPECT_EQ(Be32(reply.body, 4), c.command);
    EXPECT_EQ(Be32(reply.body, 20), size);
    EXPECT_EQ(Be32(reply.body, 24), 3u);
    const size_t second = 28 + c.entry;
    EXPECT_EQ(Be32(reply.body, second), 2u);
    // Short entries put the name right after the index; full ones have a type word in between.
    const size_t name = second + (c.entry == 36 ? 4 : 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.body.data() + name), "Bob");
    if (c.entry == 4138) {
      EXPECT_EQ(Be32(reply.body, second + 4), 2u);  // the store's type word
      EXPECT_EQ(reply.body[second + 42], 'B');      // the first feature
    }
  }
}

TEST_F(LegacyFaceTest, ChangesAndRefusals) {
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    uint32_t status;
    std::vector<std::string> names;
  } kCases[] = {
      {"upload counting 1000", Upload(1000, {"Dan"}), 2004, {"Alice", "Bob", "Carol"}},
      {"upload counting 2, carrying 1", Upload(2, {"Dan"}), 2004, {"Alice", "Bob", "Carol"}},
      {"command 9", Command(9, 1), 2004, {"Alice", "Bob", "Carol"}},
      {"rename 2", Command(3, 2, {'K', 'i', 'm', 0}), 0, {"Alice", "Kim", "Carol"}},
      {"delete 1", Command(2, 1), 0, {"Kim", "Carol"}},
      {"upload of one, a name of 12 characters", Upload(1, {"Dan-Dan-Dan!"}), 0, {"Dan-Dan-Da"}},
      {"add without a capture service", Command(1, 0, std::vector<uint8_t>(32, 'x')), 2003, {"Dan-Dan-Da"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply = Ask(28, c.body);
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.length, 28u);
    EXPECT_EQ(Be32(reply.body, 0), c.status);
    EXPECT_EQ(Be32(reply.body, 20), 0u);
    EXPECT_EQ(Names(), c.names);
  }
}

}  // namespace
