// vistra end to end within the test's namespaces: kora7's service played by
// a peer on a private bus, the live stream queues fed as kora7 feeds them,
// and real RTSP clients (ffprobe over TCP and UDP, gst-launch's rtspsrc).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/record/substream_queue.h"
#include "tests/support/ffprobe_json.h"
#include "tests/support/media_probe.h"
#include "tests/support/wait_until.h"
#include "tests/vistra/live_feed.h"
#include "tests/vistra/vistra_run.h"

namespace {

using nlohmann::json;

struct StreamReport {
  std::string videoCodec;
  int width = 0;
  int height = 0;
  std::string audioCodec;
  int sampleRate = 0;
  int channels = 0;
  std::string title;
};

StreamReport Probe(const std::string& url, const std::string& transport) {
  StreamReport report;
  const json probe = FfprobeJson("-rtsp_transport " + transport + " -show_streams -show_format", url);
  if (probe.is_null()) return report;
  for (const json& stream : probe.value("streams", json::array())) {
    if (stream.value("codec_type", "") == "video") {
      report.videoCodec = stream.value("codec_name", "");
      report.width = stream.value("width", 0);
      report.height = stream.value("height", 0);
    } else if (stream.value("codec_type", "") == "audio") {
      report.audioCodec = stream.value("codec_name", "");
      report.sampleRate = std::stoi(stream.value("sample_rate", "0"));
      report.channels = stream.value("channels", 0);
    }
  }
  report.title = probe["format"].value("tags", json::object()).value("title", "");
  return report;
}

// gst-launch's rtspsrc decoding `buffers` pictures: true when they came.
bool GstDecodes(const std::string& url, const std::string& protocols, int buffers, std::string* said = nullptr) {
  std::string output;
  std::string& out = said != nullptr ? *said : output;
  // rtspsrc's own waits (first UDP packet: 5 s, a TCP reply: 20 s, the
  // TEARDOWN before it drops its connection: 0.1 s) are waits for something
  // that will happen: on a loaded machine they get the suite's bound.
  const long long micros = static_cast<long long>(WaitBound().count()) * 1000;
  const std::string waits = " timeout=" + std::to_string(micros) + " tcp-timeout=" + std::to_string(micros) +
                            " teardown-timeout=" + std::to_string(micros * 1000);
  // A bound for a hung client only.
  const std::string bound = std::to_string(2 * WaitBound().count() / 1000);
  // The suite's plugin registry, which vistra has made already: twenty
  // clients starting at once do not each rebuild it.
  RunTool("GST_REGISTRY=" + ShellQuoted(VistraRun::RegistryPath()) + " timeout " + bound +
              " gst-launch-1.0 rtspsrc location=" + ShellQuoted(url) + " protocols=" + protocols + waits +
              " ! rtph264depay ! avdec_h264 ! fakesink num-buffers=" + std::to_string(buffers),
          &out, true);
  return GstLaunchReachedItsEnd(out);
}

// One RTSP request on an open connection; the response's head ("" when
// the connection ended first).
std::string Exchange(int fd, const std::string& request) {
  std::string response;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval bound{static_cast<time_t>(WaitBound().count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    char buffer[4096];
    while (response.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      response.append(buffer, static_cast<size_t>(got));
    }
  }
  return response;
}

// One RTSP request on a connection of its own; the response's head.
std::string RtspRequest(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8554);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) response = Exchange(fd, request);
  close(fd);
  return response;
}

std::string OptionsRequest(const std::string& url) { return "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"; }
std::string Options(const std::string& url) { return RtspRequest(OptionsRequest(url)); }
bool Answered(const std::string& response) { return response.rfind("RTSP/1.0 200 OK", 0) == 0; }
std::string Describe(const std::string& url) {
  return RtspRequest("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
}

class VistraServe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mRun.Start()) << mRun.vistra().Output(); }
  bool StoppedAgain() {
    return WaitUntil([&] { return !mRun.Streaming(); });
  }

  VistraRun mRun;
  LiveFeed mFeed{[this] { return mRun.Streaming(); }};
};

TEST_F(VistraServe, FfprobeOverTcpAndUdpSeesVideoAudioAndTitle) {
  for (const char* transport : {"tcp", "udp"}) {
    const StreamReport report = Probe(mRun.Url(), transport);
    EXPECT_EQ(report.videoCodec, "h264") << transport << "\n" << mRun.vistra().Output();
    EXPECT_EQ(report.width, 640) << transport;
    EXPECT_EQ(report.height, 480) << transport;
    EXPECT_EQ(report.audioCodec, "aac") << transport;
    EXPECT_EQ(report.sampleRate, 22050) << transport;
    EXPECT_EQ(report.channels, 1) << transport;
    EXPECT_EQ(report.title, "streamed by the Vexar KORA-7") << transport;
    // The viewer left: the sub-stream goes off.
    EXPECT_TRUE(StoppedAgain()) << transport;
  }
  const std::vector<std::string> calls = mRun.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "get_video_live");
  EXPECT_EQ(calls[1], "action_play1");
  EXPECT_EQ(calls[2], "action_stop1");
  EXPECT_TRUE(mRun.vistra().WaitForOutput("[MEDIA SERVER] Method Reply : resp_play1"));
  EXPECT_TRUE(mRun.vistra().WaitForOutput("[MEDIA SERVER] RTSP connection closed"));
}

TEST_F(VistraServe, GstreamerDecodesOverTcpAndUdp) {
  EXPECT_TRUE(GstDecodes(mRun.Url(), "tcp", 30)) << mRun.vistra().Output();
  EXPECT_TRUE(GstDecodes(mRun.Url(), "udp", 30)) << mRun.vistra().Output();
}

TEST_F(VistraServe, StreamUrlMasksThePasswordAndQueuesAreRootsOnly) {
  EXPECT_TRUE(mRun.vistra().WaitForOutput("[MEDIA SERVER] Streaming URL rtsp://127.0.0.1:8554/user=admin_password=****_ch1"));
  EXPECT_EQ(mRun.vistra().Output().find("cabin42"), std::string::npos);
  ASSERT_EQ(Probe(mRun.Url(), "tcp").videoCodec, "h264");
  for (int key : {substream::kVideoKey, substream::kAudioKey}) {
    const int id = msgget(key, 0);
    ASSERT_GE(id, 0) << key;
    msqid_ds state{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &state), 0);
    EXPECT_EQ(state.msg_perm.mode & 0777, 0600u) << key;
  }
}

TEST_F(VistraServe, ViewerLeavesAnotherComes) {
  ASSERT_EQ(Probe(mRun.Url(), "tcp").videoCodec, "h264");
  ASSERT_TRUE(StoppedAgain());
  ASSERT_EQ(Probe(mRun.Url(), "udp").videoCodec, "h264");
  ASSERT_TRUE(StoppedAgain());
  const std::vector<std::string> calls = mRun.Calls();
  const std::vector<std::string> expected = {"get_video_live", "action_play1", "action_stop1", "action_play1",
                                             "action_stop1"};
  EXPECT_EQ(calls, expected);
}

TEST_F(VistraServe, SilentProducerNeverHoldsUpOtherClients) {
  mFeed.SetSilent(true);
  // A viewer whose media cannot be prepared (no unit comes) waits in its
  // DESCRIBE; another client is answered meanwhile, and so is a TEARDOWN-less
  // second OPTIONS on the same server.
  std::thread viewer([&] { Probe(mRun.Url(), "tcp"); });
  ASSERT_TRUE(WaitUntil([&] { return mRun.Streaming(); }));
  EXPECT_EQ(Options(mRun.Url()).rfind("RTSP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(Options(mRun.Url()).rfind("RTSP/1.0 200 OK", 0), 0u);
  mFeed.SetSilent(false);
  viewer.join();
}

size_t EntriesOf(const std::string& folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Connections to `port` from this network namespace (the test's own) that
// the test holds open, as /proc/net/tcp lists them: the client ends count
// once.
size_t ConnectionsTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    // Established, or ended by vistra (which lets a nuisance that says
    // nothing go after a while) and not yet closed by the test.
    const bool open = state == "01" || state == "08";
    if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port && open) ++count;
  }
  return count;
}

// A connection that never says anything sensible: garbage, half a request
// or nothing at all.
int Nuisance(int kind) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8554);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return fd;
  static const std::string kGarbage(3000, '\x93');
  static const std::string kHalf = "DESCRIBE rtsp://127.0.0.1:8554/x RTSP/1.0\r\nCSeq: 2\r\nAcc";
  if (kind == 0) send(fd, kGarbage.data(), kGarbage.size(), MSG_NOSIGNAL);
  if (kind == 1) send(fd, kHalf.data(), kHalf.size(), MSG_NOSIGNAL);
  return fd;
}

// Twenty viewers at once, half over TCP and half over UDP, beside fifty
// connections that send garbage, half a request or nothing: every viewer
// decodes, the sub-stream goes on once, vistra survives and gives back its
// descriptors and threads. "At once" is made so: the producer stays silent
// (the first DESCRIBE waits for the media to prepare, the others with it)
// until all twenty are connected, however a loaded machine staggers their
// start-up. The viewers that come after the first join a playing media:
// each must get its PLAY answer before any packet (rtspsrc stalls for good
// otherwise). A suite of its own, so that ctest can run it beside the other
// cases.
using VistraLoad = VistraServe;

TEST_F(VistraLoad, TwentyViewersBesideFiftyNuisances) {
  const std::string proc = "/proc/" + std::to_string(mRun.vistra().ProgramPid());
  const size_t fds = EntriesOf(proc + "/fd");
  const size_t threads = EntriesOf(proc + "/task");
  constexpr size_t kViewers = 20;
  std::vector<int> nuisances;
  for (int n = 0; n < 50; ++n) nuisances.push_back(Nuisance(n % 3));
  mFeed.SetSilent(true);
  std::vector<std::string> said(kViewers);
  std::vector<int> decoded(kViewers, 0);
  std::vector<std::thread> viewers;
  for (size_t n = 0; n < kViewers; ++n) {
    viewers.emplace_back([&, n] { decoded[n] = GstDecodes(mRun.Url(), n % 2 == 0 ? "tcp" : "udp", 30, &said[n]); });
  }
  EXPECT_TRUE(WaitUntil([&] { return ConnectionsTo(8554) >= nuisances.size() + kViewers; })) << ConnectionsTo(8554);
  mFeed.SetSilent(false);
  for (std::thread& viewer : viewers) viewer.join();
  for (size_t n = 0; n < kViewers; ++n) EXPECT_TRUE(decoded[n]) << n << ": " << said[n] << "\n" << mRun.vistra().Output();
  for (int fd : nuisances) close(fd);
  ASSERT_TRUE(StoppedAgain());
  const std::vector<std::string> calls = mRun.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "action_play1"), 1);
  EXPECT_TRUE(mRun.vistra().running());
  EXPECT_TRUE(WaitUntil([&] { return EntriesOf(proc + "/fd") <= fds; })) << EntriesOf(proc + "/fd") << " " << fds;
  // GLib keeps a couple of idle pool threads for reuse.
  EXPECT_TRUE(WaitUntil([&] { return EntriesOf(proc + "/task") <= threads + 2; }))
      << EntriesOf(proc + "/task") << " " << threads;
}

// The server's side of `port` as /proc/net/tcp of the test's network
// namespace lists it: connections not closed yet (every state but LISTEN)
// and those the kernel holds for the listener until the server accepts them
// (the listener's receive queue).
struct ServerSide {
  size_t open = 0;
  size_t unaccepted = 0;
};

ServerSide ServerSideOf(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  ServerSide side;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "0A") {
      side.unaccepted += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    } else {
      ++side.open;
    }
  }
  return side;
}

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Pictures a gst-launch viewer run with -v has decoded so far.
size_t PicturesOf(const BoardProcess& viewer) {
  const std::string output = viewer.Output();
  size_t count = 0;
  for (size_t at = output.find("fakesink0: last-message"); at != std::string::npos;
       at = output.find("fakesink0: last-message", at + 1)) {
    ++count;
  }
  return count;
}

// While a viewer watches, a client names the stream with a query and asks
// for its description, and two hundred connections at once each send half
// a request ("DESCRIBE ") and close. Every connection frees its place as it
// closes (a viewer after them is served), and none switches the stream off
// or splits it: the viewer's pictures go on, kora7 was asked to switch it on
// once and never off until the viewer left. "At once" is made so: each
// connection is taken by vistra before the next is opened (a burst beyond
// the listener's backlog would have the kernel drop some before vistra ever
// sees them), all of them held until the last is in.
TEST_F(VistraLoad, HalfRequestsAndOtherNamesLockNobodyOutNorStopTheStream) {
  BoardProcess viewer(mRun.root(), false);
  viewer.SetEnv("GST_REGISTRY", VistraRun::RegistryPath());
  const std::string wait = std::to_string(static_cast<long long>(WaitBound().count()) * 1000);
  ASSERT_TRUE(viewer.Start({"/usr/bin/gst-launch-1.0", "-v", "rtspsrc", "location=" + mRun.Url(), "protocols=tcp",
                            "timeout=" + wait, "tcp-timeout=" + wait, "!", "rtph264depay", "!", "avdec_h264", "!",
                            "fakesink", "silent=false"}));
  ASSERT_TRUE(WaitUntil([&] { return PicturesOf(viewer) > 0; })) << viewer.Output() << mRun.vistra().Output();

  EXPECT_EQ(Describe(mRun.Url() + "?x=1").rfind("RTSP/1.0 200 OK", 0), 0u);
  constexpr int kBurst = 200;
  std::vector<int> burst;
  for (int n = 0; n < kBurst; ++n) {
    const int fd = ConnectTo(8554);
    ASSERT_GE(fd, 0) << n;
    burst.push_back(fd);
    ASSERT_TRUE(WaitUntil([] { return ServerSideOf(8554).unaccepted == 0; })) << n;
  }
  for (int fd : burst) send(fd, "DESCRIBE ", 9, MSG_NOSIGNAL);
  for (int fd : burst) close(fd);
  // Only the viewer's connection is left.
  EXPECT_TRUE(WaitUntil([] { return ServerSideOf(8554).open == 1; })) << ServerSideOf(8554).open;
  EXPECT_EQ(Probe(mRun.Url(), "tcp").videoCodec, "h264") << mRun.vistra().Output();

  const size_t pictures = PicturesOf(viewer);
  EXPECT_TRUE(WaitUntil([&] { return PicturesOf(viewer) >= pictures + 30; })) << mRun.vistra().Output();
  const std::vector<std::string> onOnce = {"get_video_live", "action_play1"};
  EXPECT_EQ(mRun.Calls(), onOnce);
  // gst-launch leaves with a TEARDOWN on Ctrl-C.
  ASSERT_TRUE(viewer.Signal(SIGINT));
  EXPECT_TRUE(viewer.Wait().has_value());
  EXPECT_TRUE(StoppedAgain());
  EXPECT_TRUE(mRun.vistra().running());
}

// True once vistra ended the connection without a byte sent on it.
bool EndedUnanswered(int fd) {
  char byte;
  const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connects to `port` and waits until vistra has taken the connection from
// the listener's queue.
int ConnectTaken(int port) {
  const int fd = ConnectTo(port);
  if (fd >= 0 && !WaitUntil([port] { return ServerSideOf(port).unaccepted == 0; })) {
    close(fd);
    return -1;
  }
  return fd;
}

// The places vistra serves at once.
constexpr int kPlaces = 100;

// What vistra said of a kind of event: the events its lines count and the
// lines.
struct Said {
  long long events = 0;
  size_t lines = 0;
};

// The lines of `output` that `line` matches; each counts the number its
// first group holds, or one event when the group is absent.
Said CountSaid(const std::string& output, const std::regex& line) {
  Said said;
  std::istringstream lines(output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_search(text, match, line)) continue;
    said.events += match[1].matched ? std::stoll(match[1]) : 1;
    ++said.lines;
  }
  return said;
}

// Lines "[MEDIA SERVER] <N> connection(s) closed: no request within 5 s".
Said LetGoSaid(const std::string& output) {
  static const std::regex kLine(R"(\[MEDIA SERVER\] (\d+) connections? closed: no request within 5 s)");
  return CountSaid(output, kLine);
}

// "[MEDIA SERVER] more than 100 clients: connection closed" (one refusal)
// and "... <N> more connection(s) closed" (N refusals).
Said RefusalsSaid(const std::string& output) {
  static const std::regex kLine(R"(\[MEDIA SERVER\] more than 100 clients: (?:(\d+) more connections? closed|connection closed))");
  return CountSaid(output, kLine);
}

// A client that asked something, then 99 connections that say nothing:
// every place is taken (a viewer would be refused). vistra lets each silent
// connection go once it is late with its first request and says how many
// it let go; the client that asked first stays, although it has waited
// longer than any of them; a viewer is served.
TEST_F(VistraLoad, SilentConnectionsAreLetGoSoAViewerIsServed) {
  const int asked = ConnectTaken(8554);
  ASSERT_GE(asked, 0);
  ASSERT_TRUE(Answered(Exchange(asked, OptionsRequest(mRun.Url()))));
  constexpr int kSilent = kPlaces - 1;
  std::vector<int> silent;
  for (int n = 0; n < kSilent; ++n) {
    const int fd = ConnectTaken(8554);
    ASSERT_GE(fd, 0) << n;
    silent.push_back(fd);
  }
  for (int fd : silent) EXPECT_TRUE(WaitUntil([fd] { return EndedUnanswered(fd); })) << mRun.vistra().Output();
  EXPECT_TRUE(WaitUntil([&] { return LetGoSaid(mRun.vistra().Output()).events == kSilent; }))
      << mRun.vistra().Output();
  EXPECT_TRUE(Answered(Exchange(asked, OptionsRequest(mRun.Url())))) << mRun.vistra().Output();
  EXPECT_EQ(Probe(mRun.Url(), "tcp").videoCodec, "h264") << mRun.vistra().Output();
  for (int fd : silent) close(fd);
  close(asked);
}

// A hundred clients that asked something take every place; two hundred
// connections after them are each refused as they come, and vistra says so
// once for the burst with the count ("more than 100 clients: connection
// closed", then "... 199 more connections closed"), not once a connection.
// Once the clients leave, a viewer is served.
TEST_F(VistraLoad, RefusalsAreSaidOncePerBurstWithTheirCount) {
  std::vector<int> clients;
  for (int n = 0; n < kPlaces; ++n) {
    const int fd = ConnectTaken(8554);
    ASSERT_GE(fd, 0) << n;
    clients.push_back(fd);
    ASSERT_TRUE(Answered(Exchange(fd, OptionsRequest(mRun.Url())))) << n;
  }
  constexpr int kRefused = 200;
  for (int n = 0; n < kRefused; ++n) {
    const int fd = ConnectTo(8554);
    ASSERT_GE(fd, 0) << n;
    EXPECT_TRUE(WaitUntil([fd] { return EndedUnanswered(fd); })) << n;
    close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return RefusalsSaid(mRun.vistra().Output()).events == kRefused; }))
      << RefusalsSaid(mRun.vistra().Output()).events << "\n" << mRun.vistra().Output();
  // One burst: two lines. A loaded machine may split it, or it may be
  // counted at its 10 s marks, but it is never said a line a connection.
  EXPECT_LE(RefusalsSaid(mRun.vistra().Output()).lines, static_cast<size_t>(kRefused / 20)) << mRun.vistra().Output();
  for (int fd : clients) close(fd);
  EXPECT_EQ(Probe(mRun.Url(), "tcp").videoCodec, "h264") << mRun.vistra().Output();
}

TEST(VistraSources, NoAudioFedStillDescribesBothTracks) {
  VistraRun run;
  ASSERT_TRUE(run.Start());
  LiveFeed feed([&] { return run.Streaming(); }, /*audio=*/false);
  const StreamReport report = Probe(run.Url(), "tcp");
  EXPECT_EQ(report.videoCodec, "h264") << run.vistra().Output();
  EXPECT_EQ(report.audioCodec, "aac");
}

// A forged or broken video message is dropped; the stream goes on.
TEST(VistraSources, BrokenVideoMessagesAreDropped) {
  VistraRun run;
  ASSERT_TRUE(run.Start());
  std::atomic<bool> forge{true};
  LiveFeed feed([&] { return run.Streaming() && !forge; });
  std::thread viewer([&] { EXPECT_TRUE(GstDecodes(run.Url(), "tcp", 30)) << run.vistra().Output(); });
  ASSERT_TRUE(WaitUntil([&] { return run.Streaming(); }));
  std::vector<uint8_t> body(substream::kVideoBodySize, 0);
  struct Forged {
    int32_t length;
    size_t sent;
  };
  for (const Forged& forged : {Forged{-1, body.size()}, Forged{250000, body.size()}, Forged{200, 104}}) {
    bytecodec::PutLe32(body.data(), static_cast<uint32_t>(forged.length));
    EXPECT_TRUE(SendQueueMessage(substream::kVideoKey, substream::kVideoType, body.data(), forged.sent));
  }
  EXPECT_TRUE(run.vistra().WaitForOutput("video message of 71680 bytes dropped (length beyond the message)"));
  forge = false;
  viewer.join();
  EXPECT_TRUE(run.vistra().running());
}

TEST(VistraSources, AudioFramesUpToAnAacFrameAreServed) {
  VistraRun run;
  ASSERT_TRUE(run.Start());
  LiveFeed feed([&] { return run.Streaming(); });
  feed.SetAudioSize(900);
  std::thread viewer([&] { Probe(run.Url(), "tcp"); });
  EXPECT_TRUE(run.vistra().WaitForOutput("audio message of 900 bytes dropped (longer than an AAC frame)"));
  viewer.join();
  feed.SetAudioSize(300);
  // Packets of the real size: ffmpeg copies the audio track as it comes.
  const std::string copied = run.root().path() + "/audio.mka";
  std::string output;
  ASSERT_TRUE(RunTool("ffmpeg -v error -rtsp_transport tcp -i " + ShellQuoted(run.Url()) +
                          " -map 0:a -c copy -frames:a 60 -f matroska -y " + ShellQuoted(copied),
                      &output, true))
      << output;
  const json packets = FfprobeJson("-show_packets -select_streams a", copied);
  size_t full = 0;
  for (const json& packet : packets.value("packets", json::array())) {
    if (packet.value("size", "") == "300") ++full;
  }
  EXPECT_GT(full, 10u);
}

TEST(VistraSources, QueuesRecreatedMidPlayVideoResumes) {
  VistraRun run;
  ASSERT_TRUE(run.Start());
  LiveFeed feed([&] { return run.Streaming(); });
  std::thread viewer([&] { EXPECT_TRUE(GstDecodes(run.Url(), "tcp", 90)) << run.vistra().Output(); });
  ASSERT_TRUE(WaitUntil([&] { return feed.videoSent() > 10; }));
  // kora7 switched the stream off and on: the same keys, new queues.
  for (int key : {substream::kVideoKey, substream::kAudioKey}) msgctl(msgget(key, 0), IPC_RMID, nullptr);
  EXPECT_TRUE(run.vistra().WaitForOutput("was removed: reopening it by key"));
  EXPECT_TRUE(run.vistra().WaitForOutput("read again"));
  viewer.join();
}

TEST(VistraStart, UnusableSettingsOrPortEndTheProgram) {
  struct Case {
    std::string settings;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {VistraRun::Settings(""), 2, "no usable RTSP port"},
      {VistraRun::Settings("70000"), 2, "no usable RTSP port (portr \"70000\")"},
      {VistraRun::Settings("8554", "0"), 2, "no usable frame rate (urifps \"0\")"},
  };
  for (const Case& c : cases) {
    VistraRun run(c.settings);
    EXPECT_EQ(run.RunToExit(), c.status) << c.settings << run.vistra().Output();
    EXPECT_NE(run.vistra().Output().find(c.line), std::string::npos) << run.vistra().Output();
  }
  // The port is taken.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8554);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  VistraRun run;
  EXPECT_EQ(run.RunToExit(), 1);
  EXPECT_NE(run.vistra().Output().find("Failed to create RTSP server: "), std::string::npos) << run.vistra().Output();
  EXPECT_EQ(run.vistra().Output().find("Sanitizer"), std::string::npos) << run.vistra().Output();
  close(taken);
}

}  // namespace
