// The ZodiTech back-end's costs: a queue append and a consume on a sparse
// 40 MiB queue file (beside one pwrite and fdatasync of the same bytes, the
// floor of a durable append), and a 10 MB clip's CurlFTP connect, upload
// and disconnect beside `curl -T` of the same file to the same pyftpdlib
// server, with the commands each sent (the extra round trips).
// Run in namespaces of its own (scripts/bench): the card check's command
// goes to the simulated executor on queue 17.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/fleet/curl_ftp.h"
#include "main/kora/fleet/zodi_packet_manager.h"
#include "main/kora/system/shell_quote.h"
#include "tests/main/kora/fleet/ftp_peer.h"
#include "tests/main/kora/fleet/zodi_test_tools.h"
#include "tests/support/executor_process.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_root.h"

namespace {

using Steady = std::chrono::steady_clock;

// kPackets sets both loops, so the consume loop reads back as many packets as the append loop
// wrote; any failed call in either loop aborts the run.
constexpr int kPackets = 2000;
constexpr int kUploads = 5;
constexpr size_t kClipBytes = 10 * 1000 * 1000;
constexpr char kPacket[] =
    "$,03120125,20260101,120000,N3730.0000,E12715.0000,062,181,03,0,7,0,0,,@DMSFD@03120125-20260101-120000-1.mp4@,#";

// Returns the elapsed time in microseconds as a double; FtpFigures divides it by 1000 to get
// milliseconds.
double MicrosecondsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

void QueueFigures(const TestRoot& root, FILE* out) {
  ZodiPacketManager queue;
  char packet[ZodiPacketManager::kPacketBuffer];
  // This runs once before any timer starts, so the card check's first command is not counted in
  // the first timed append.
  queue.readRepoPacket(ZodiPacketManager::kNewQueue, packet, false);  // the card check's first command
  std::vector<double> append;
  std::vector<double> consume;
  for (int i = 0; i < kPackets; ++i) {
    const Steady::time_point start = Steady::now();
    // An append that does not return 1 aborts the run, so every sample in the list times a
    // successful append.
    if (queue.addRepoPacket(ZodiPacketManager::kNewQueue, kPacket) != 1) std::abort();
    append.push_back(MicrosecondsSince(start));
  }
  for (int i = 0; i < kPackets; ++i) {
    const Steady::time_point start = Steady::now();
    // A result of 0 or less aborts the run, so each of the kPackets appended packets must come
    // back through a timed consume.
    if (queue.readRepoPacket(ZodiPacketManager::kNewQueue, packet, true) <= 0) std::abort();
    consume.push_back(MicrosecondsSince(start));
  }
  std::vector<double> floor;
  // The reference writes go to the resend queue file, which leaves the queue under test alone. The
  // file must already exist from MakeQueueFiles, because open has no O_CREAT.
  UniqueFd fd(open(root.Path(ZodiPacketManager::kResendQueue).c_str(), O_RDWR | O_CLOEXEC));
  for (int i = 0; i < kPackets; ++i) {
    const Steady::time_point start = Steady::now();
    // Packets are laid end to end from byte 18, without the trailing NUL. With L the packet
    // length, packet i lands at 18 + i*L; for example, packet 2 lands at 18 + 2L.
    if (pwrite(fd.get(), kPacket, sizeof(kPacket) - 1, 18 + i * (sizeof(kPacket) - 1)) < 0) std::abort();
    fdatasync(fd.get());
    floor.push_back(MicrosecondsSince(start));
  }
  std::fprintf(out, "zodi queue, %d packets of %zu bytes on a sparse 40 MiB file (medians):\n", kPackets,
              sizeof(kPacket) - 1);
  std::fprintf(out, "  append  %8.1f us/packet\n", Median(append));
  std::fprintf(out, "  consume %8.1f us/packet\n", Median(consume));
  // A ratio above 1 is what the append costs beyond a bare durable write of the same bytes.
  std::fprintf(out, "  pwrite+fdatasync of the same bytes (reference) %8.1f us; append/reference %.2f\n", Median(floor),
              Median(append) / Median(floor));
}

void FtpFigures(FILE* out) {
  FtpPeer server;
  if (!server.Start()) std::abort();
  const char* tmp = std::getenv("TMPDIR");
  const std::string local = std::string(tmp != nullptr ? tmp : "/tmp") + "/zodi-bench-clip.mp4";
  {
    std::string bytes(kClipBytes, '\0');
    // Each byte is i*31 + i/4096 truncated to char, so the content differs across the file. For
    // example, i = 4097 gives 127008, which is stored as 32.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before the first upload.
    std::ofstream(local, std::ios::binary) << bytes;
  }
  std::vector<double> ours;
  size_t before = server.Commands().size();
  for (int i = 0; i < kUploads; ++i) {
    const Steady::time_point start = Steady::now();
    // Each upload gets a fresh CurlFTP, so every timed run includes the connect and login as well
    // as the transfer.
    CurlFTP ftp;
    if (ftp.connect(server.Url().c_str(), server.Login().c_str(), false) != 0) std::abort();
    if (ftp.uploadFile(local.c_str(), ("/ours-" + std::to_string(i) + ".mp4").c_str(), false) != 0) std::abort();
    ftp.disconnect();
    ours.push_back(MicrosecondsSince(start) / 1000);
  }
  // The server's command log grew by all kUploads runs, so dividing by kUploads gives commands per
  // upload; for example, 60 new commands over 5 runs gives 12.
  const size_t oursCommands = (server.Commands().size() - before) / kUploads;
  std::vector<double> reference;
  before = server.Commands().size();
  for (int i = 0; i < kUploads; ++i) {
    // Each argument is quoted because std::system passes the line through a shell, and the TMPDIR
    // path or the URL may contain spaces.
    const std::string command = "curl -s -S -T " + ShellQuote(local) + " --user " + ShellQuote(server.Login()) +
                                " " + ShellQuote(server.Url() + "/curl-" + std::to_string(i) + ".mp4");
    const Steady::time_point start = Steady::now();
    if (std::system(command.c_str()) != 0) std::abort();
    reference.push_back(MicrosecondsSince(start) / 1000);
  }
  const size_t curlCommands = (server.Commands().size() - before) / kUploads;
  // Only the first of our uploads is compared byte for byte with the local clip.
  if (ReadHostFile(server.Served("/ours-0.mp4")) != ReadHostFile(local)) std::abort();
  unlink(local.c_str());
  std::fprintf(out, "10 MB clip to pyftpdlib on the loopback (medians of %d):\n", kUploads);
  std::fprintf(out, "  CurlFTP connect+upload+disconnect %8.1f ms, %zu commands\n", Median(ours), oursCommands);
  // Both counts are cast to signed, so fewer commands than curl prints as a negative number of
  // extra round trips.
  std::fprintf(out, "  curl -T (reference)               %8.1f ms, %zu commands; ratio %.2f, %zd extra round trips\n",
              Median(reference), curlCommands, Median(ours) / Median(reference),
              static_cast<ssize_t>(oursCommands) - static_cast<ssize_t>(curlCommands));
}

}  // namespace

int main() {
  // The figures keep the console; the device's log lines and the upload's
  // read lines go nowhere.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  // out is a dup of the console taken before the freopen calls, so the figures still reach the
  // console after stdout and stderr go to /dev/null.
  if (out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr ||
      std::freopen("/dev/null", "w", stderr) == nullptr) {
    return 1;
  }
  TestRoot root;
  zodi_test::MakeQueueFiles(root);
  // The executor must be running before QueueFigures, because the card check sends its command to
  // it.
  ExecutorProcess executor(root);
  if (!executor.Start()) {
    std::fprintf(out, "zodi_bench: no executor\n");
    return 1;
  }
  QueueFigures(root, out);
  FtpFigures(out);
  std::fclose(out);
  return 0;
}
