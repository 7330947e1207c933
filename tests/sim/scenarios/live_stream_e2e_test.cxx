// The live stream on the simulated board, end to end: kora7's network
// manager starts the real vistra once eth0 has its address; RTSP clients in
// the board's network namespace (sim/board/in-board) read the cabin live.
// Checked from outside: what ffprobe and gst-launch make of the stream, the
// board's System V queues while a viewer watches and after, the account; on
// a model with the vehicle speed sensor the stream is the recording's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/unique_fd.h"
#include "main/kora/record/substream_queue.h"
#include "tests/sim/scenarios/account_text.h"
#include "tests/sim/scenarios/scenario_run.h"
#include "tests/support/media_probe.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_bound.h"
#include "tests/support/wait_until.h"

namespace {

using account_text::Has;
using account_text::InOrder;
using nlohmann::json;

// The stream name is the settings' URI, whose default carries the viewers'
// password; vistra listens on every address of the board.
constexpr char kUrl[] = "rtsp://127.0.0.1:8554/user=admin_password=qZmrtek3_channel=1_stream=0.sdp?real_stream";

// A command run in the board's namespaces; its output (with errors) when it
// succeeded, else nothing.
bool InBoard(const ScenarioRun& run, const std::string& command, std::string* output) {
  const std::string bound = std::to_string(WaitBound().count() / 1000);
  return RunTool(ShellQuoted(TestPaths::Source("sim/board/in-board")) + " " + ShellQuoted(run.root().path()) +
                     " timeout " + bound + " " + command,
                 output, true);
}

// The board's System V message queue of a key, as the board's IPC namespace
// (that of `boardProcess`) holds it: "uid <owner> mode <octal>", "none", or
// why it could not be read. A thread of its own enters the namespace (an IPC
// namespace is a thread's own) and asks the kernel: a look costs
// microseconds, where a command run in the board takes seconds on a loaded
// machine and can miss a queue that lives only while a viewer watches.
std::string BoardQueue(pid_t boardProcess, key_t key) {
  std::string found;
  std::thread look([&] {
    const UniqueFd ns(open(("/proc/" + std::to_string(boardProcess) + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || setns(ns.get(), CLONE_NEWIPC) != 0) {
      found = std::string("(cannot enter the board's IPC namespace: ") + std::strerror(errno) + ")";
      return;
    }
    const int id = msgget(key, 0);
    msqid_ds status{};
    if (id < 0) {
      found = errno == ENOENT ? "none" : std::string("(msgget: ") + std::strerror(errno) + ")";
    } else if (msgctl(id, IPC_STAT, &status) != 0) {
      found = std::string("(msgctl: ") + std::strerror(errno) + ")";
    } else {
      char text[64];
      std::snprintf(text, sizeof(text), "uid %u mode %03o", static_cast<unsigned>(status.msg_perm.uid),
                    static_cast<unsigned>(status.msg_perm.mode & 0777));
      found = text;
    }
  });
  look.join();
  return found;
}

// What a process has cost so far: processor seconds per second of its life,
// and its resident memory (kB).
void TellCost(const char* what, pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int n = 3; n <= 22 && fields >> field; ++n) {
  }
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  const double age = uptime - std::stod(field.empty() ? "0" : field) / sysconf(_SC_CLK_TCK);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string resident = "?";
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) resident = line.substr(6);
  }
  const double cpu = ScenarioRun::ThreadsCpuSeconds(pid, {});
  std::cout << what << ": " << cpu << " processor seconds in " << age << " s (" << (age > 0 ? cpu / age : 0)
            << " per second), resident" << resident << "\n";
}

// What ffprobe over `transport` in the board's namespace makes of the
// stream: h264 at width x height and AAC 22050 Hz mono.
void ExpectStreams(const ScenarioRun& run, const char* transport, int width, int height) {
  SCOPED_TRACE(transport);
  std::string report;
  ASSERT_TRUE(InBoard(run,
                      std::string("ffprobe -v error -rtsp_transport ") + transport + " -show_streams -of json " +
                          ShellQuoted(kUrl),
                      &report))
      << report;
  const size_t brace = report.find('{');
  const json parsed = json::parse(brace == std::string::npos ? "{}" : report.substr(brace), nullptr, false);
  const json streams = parsed.is_object() ? parsed.value("streams", json::array()) : json::array();
  ASSERT_EQ(streams.size(), 2u) << report;
  EXPECT_EQ(streams[0].value("codec_name", ""), "h264");
  EXPECT_EQ(streams[0].value("width", 0), width);
  EXPECT_EQ(streams[0].value("height", 0), height);
  EXPECT_EQ(streams[1].value("codec_name", ""), "aac");
  EXPECT_EQ(streams[1].value("sample_rate", ""), "22050");
  EXPECT_EQ(streams[1].value("channels", 0), 1);
}

// A field of the H.264 sequence header as ffmpeg's trace_headers prints it
// ("... time_scale   0000...111100 = 60"); -1 when it is not there.
long HeaderField(const std::string& trace, const std::string& name) {
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    const auto named = std::find(fields.begin(), fields.end(), name);
    if (named == fields.end() || fields.size() < 2 || fields[fields.size() - 2] != "=") continue;
    return std::stol(fields.back());
  }
  return -1;
}

TEST(LiveStreamTest, ViewersOnTheBoardsNetworkSeeTheCabinLive) {
  // No duration: the run lasts as long as the viewers need on a loaded
  // machine, and ends by SIGTERM once everything was checked.
  ScenarioRun run("quiet");
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(WaitUntil([&] { return Has(run.Account(), "live stream: vistra serves rtsp://"); })) << run.Account();
  // Every board with a LAN runs vistra: its cost while nobody watches.
  if (const pid_t vistra = run.FindProcess("vistra")) TellCost("vistra idle", vistra);

  for (const char* transport : {"tcp", "udp"}) ExpectStreams(run, transport, 640, 480);

  // While a viewer decodes, the video queue exists and only root may use
  // it; after the last viewer left it is gone.
  std::string played;
  bool decoded = false;
  std::thread viewer([&] {
    InBoard(run,
            "gst-launch-1.0 rtspsrc location=" + ShellQuoted(kUrl) +
                " protocols=tcp ! rtph264depay ! avdec_h264 ! fakesink num-buffers=90",
            &played);
    decoded = GstLaunchReachedItsEnd(played);
  });
  constexpr key_t kVideoQueue = substream::kVideoKey;
  const pid_t kora7 = run.FindProcess("kora7");
  ASSERT_GT(kora7, 0) << run.Account();
  std::string queue;
  EXPECT_TRUE(WaitUntil([&] {
    queue = BoardQueue(kora7, kVideoQueue);
    return queue != "none";
  })) << run.Account();
  viewer.join();
  EXPECT_TRUE(decoded) << played;
  EXPECT_EQ(queue, "uid 0 mode 600");
  EXPECT_TRUE(WaitUntil([&] { return Has(run.Account(), "live stream: the last viewer left, sub-stream off"); }))
      << run.Account();
  // The stop reaches the recorder's thread as a message after kora7 answered
  // it: the queue goes soon after the answer, not with it.
  EXPECT_TRUE(WaitUntil([&] { return (queue = BoardQueue(kora7, kVideoQueue)) == "none"; })) << queue;

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.Wait().has_value()) << run.Account();
  const std::string account = run.Account();
  EXPECT_FALSE(Has(account, "qZmrtek3")) << account;
  EXPECT_TRUE(InOrder(account, {"live stream: vistra serves rtsp://", "password=****_",
                                "D-Bus: kora7 answered \"action_play1\"", "live stream: a viewer came, sub-stream on",
                                "D-Bus: kora7 answered \"action_stop1\"",
                                "live stream: the last viewer left, sub-stream off"}))
      << account;
}

// A box with the vehicle speed sensor serves its recording's own stream:
// h264 at the recording size, 30 frames a second.
TEST(LiveStreamTest, AVehicleSpeedSensorModelServesTheRecordingStream) {
  ScenarioRun run(TestPaths::Source("tests/sim/scenarios/fixtures/vss-quiet.txt"));
  ASSERT_TRUE(run.Start(std::nullopt));
  ASSERT_TRUE(WaitUntil([&] { return Has(run.Account(), "live stream: vistra serves rtsp://"); })) << run.Account();
  ExpectStreams(run, "tcp", 1280, 720);
  // The encoder's own frame rate, as its sequence header states it
  // (time_scale / 2 num_units_in_tick); the arrival times on a loaded
  // machine say nothing about it.
  std::string trace;
  ASSERT_TRUE(InBoard(run,
                      "ffmpeg -v info -rtsp_transport tcp -i " + ShellQuoted(kUrl) +
                          " -map 0:v -c copy -bsf:v trace_headers -frames:v 1 -f null -",
                      &trace))
      << trace;
  EXPECT_EQ(HeaderField(trace, "time_scale"), 2 * 30 * HeaderField(trace, "num_units_in_tick")) << trace;

  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_TRUE(run.Wait().has_value()) << run.Account();
}

}  // namespace
