// The companion camera's links beside socat. Printed, in one run:
// - the port-1023 tunnel, camera -> box -> fleet double -> box -> camera
//   (ZUNALinkManager with its receive and send workers; the fleet double
//   hands every record straight back through inputRawMessage), beside
//   socat relaying the same bytes between two loopback ports to an echo of
//   the bench's own: the round trip of one 100-byte chunk at a time
//   (median, 99th percentile, their ratio) and the throughput of 8 MB in
//   1000-byte chunks with 256 KiB in flight (MB/s each way, ratio);
// - the port-11024 answer: one camera frame read, its keys taken and the
//   vehicle data built and framed (VehicleDataManager::OnReceived on a
//   driven clock, 60 ms apart, so that each frame is answered) and sent on
//   a socket (SendTimeout), in microseconds a frame, beside the same frame
//   read and the same answer built with nlohmann::json and written.
//
// The links are bound to the loopback interface here (their own option;
// br0 on the box), so camera and socat take the same way through the
// kernel.
//
// usage: zuna_tunnel_bench [--rounds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_measure.h"
#include "bench/loopback_exchange.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/net/vehicle_data_manager.h"
#include "main/kora/net/zuna_frame.h"
#include "main/kora/net/zuna_link_manager.h"
#include "main/kora/net/zuna_socket.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kTunnelPort = 21023;  // the links' tunnel, on loopback
constexpr int kJsonPort = 21024;    // their JSON exchange (not used by the camera here)
constexpr int kSocatPort = 21123;   // socat's end for the camera
constexpr int kEchoPort = 21124;    // the echo behind socat
constexpr size_t kPingBytes = 100;
constexpr size_t kStreamChunk = 1000;
constexpr size_t kStreamBytes = 8000000;  // whole chunks
constexpr size_t kWindow = 256u << 10;

// A loopback connection that sends each chunk at once (no Nagle delay).
UniqueFd Connect(int port) {
  UniqueFd sock(bench::ConnectLoopback(port));
  const int one = 1;
  if (sock.valid()) setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return sock;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = send(fd, data, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

double MicrosSince(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

// One way to the fleet and back, measured from the camera's end.
struct PathFigures {
  bool ok = false;
  std::vector<double> roundTrips;  // µs, one 100-byte chunk at a time
  double megabytesPerSecond = 0;   // of the stream, each way
};

PathFigures Measure(int port, int rounds) {
  PathFigures figures;
  // The way listens once its thread (or process) made the socket.
  UniqueFd camera;
  if (!WaitUntil([&] {
        camera = Connect(port);
        return camera.valid();
      })) {
    return figures;
  }
  std::vector<uint8_t> chunk(kPingBytes);
  std::vector<uint8_t> back(kPingBytes);
  // A few round trips before the timed ones (connections, queues warm).
  for (int i = -10; i < rounds; ++i) {
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>(i + k);
    const Steady::time_point start = Steady::now();
    if (!WriteAll(camera.get(), chunk.data(), chunk.size()) || !ReadAll(camera.get(), back.data(), back.size()) ||
        back != chunk) {
      std::fprintf(stderr, "zuna_tunnel_bench: port %d: round trip %d failed\n", port, i);
      return figures;
    }
    if (i >= 0) figures.roundTrips.push_back(MicrosSince(start));
  }

  // The stream: a reader takes the echo while the camera keeps at most
  // kWindow bytes in flight.
  std::atomic<size_t> received{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(64 << 10);
    size_t at = 0;
    while (at < kStreamBytes) {
      const ssize_t got = recv(camera.get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        intact.store(false);
        break;
      }
      for (ssize_t k = 0; k < got; ++k) {
        const size_t offset = at + static_cast<size_t>(k);
        if (buffer[static_cast<size_t>(k)] != static_cast<uint8_t>(offset * 7)) intact.store(false);
      }
      at += static_cast<size_t>(got);
      received.store(at);
    }
  });
  std::vector<uint8_t> stream(kStreamChunk);
  const Steady::time_point start = Steady::now();
  bool sent = true;
  for (size_t at = 0; at < kStreamBytes && sent; at += kStreamChunk) {
    while (at - received.load() > kWindow && intact.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (size_t k = 0; k < kStreamChunk; ++k) stream[k] = static_cast<uint8_t>((at + k) * 7);
    sent = intact.load() && WriteAll(camera.get(), stream.data(), stream.size());
  }
  if (!sent) shutdown(camera.get(), SHUT_RDWR);
  reader.join();
  const double seconds = MicrosSince(start) / 1e6;
  figures.ok = sent && intact.load() && received.load() == kStreamBytes;
  if (!figures.ok) {
    std::fprintf(stderr, "zuna_tunnel_bench: port %d: the stream came back with %zu of %zu bytes%s\n", port,
                 received.load(), kStreamBytes, intact.load() ? "" : ", not as sent");
  }
  figures.megabytesPerSecond = static_cast<double>(kStreamBytes) / 1e6 / seconds;
  return figures;
}

// The echo behind socat: one connection, every byte back.
void Echo(int listener) {
  UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client.valid()) return;
  const int one = 1;
  setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::vector<uint8_t> buffer(64 << 10);
  for (;;) {
    const ssize_t got = recv(client.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0 || !WriteAll(client.get(), buffer.data(), static_cast<size_t>(got))) return;
  }
}

UniqueFd Listen(int port) {
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(sock.get(), 4) != 0) {
    return UniqueFd();
  }
  return sock;
}

void PrintPaths(const PathFigures& link, const PathFigures& socat) {
  const double linkMedian = bench::Median(link.roundTrips);
  const double linkTail = bench::Percentile(link.roundTrips, 0.99);
  const double socatMedian = bench::Median(socat.roundTrips);
  const double socatTail = bench::Percentile(socat.roundTrips, 0.99);
  std::printf(
      "tunnel, a %zu-byte chunk camera -> fleet double -> camera (%zu rounds): link median %.0f us, p99 %.0f us;"
      " socat median %.0f us, p99 %.0f us; ratio %.1f (median), %.1f (p99)\n",
      kPingBytes, link.roundTrips.size(), linkMedian, linkTail, socatMedian, socatTail, linkMedian / socatMedian,
      linkTail / socatTail);
  std::printf(
      "tunnel, %.0f MB in %zu-byte chunks, %zu KiB in flight: link %.1f MB/s, socat %.1f MB/s each way;"
      " ratio %.2f\n",
      static_cast<double>(kStreamBytes) / 1e6, kStreamChunk, kWindow >> 10, link.megabytesPerSecond,
      socat.megabytesPerSecond, link.megabytesPerSecond / socat.megabytesPerSecond);
}

// The same with the JSON library beside it: the camera's frame read (its
// text between the marks, its keys taken), the same keys built and framed.
std::string ReferenceAnswer(const std::string& frame, const SharedData& board) {
  const std::string_view text(frame.data() + ZunaFrame::kHeaderSize, frame.size() - ZunaFrame::kOverhead - 1);
  const nlohmann::json camera = nlohmann::json::parse(text);
  if (camera.value("zuna_evt", -1) < 0 || camera.value("zuna_vib", -1) < 0) return {};
  nlohmann::ordered_json answer;
  answer["sig_speed"] = board.Speed.load();
  answer["sig_rpm"] = 1800;
  answer["sig_left"] = 0;
  answer["sig_right"] = 1;
  answer["sig_brake"] = 0;
  answer["gps_latitude"] = 37.25;
  answer["gps_longtitude"] = 127.5;
  answer["kora_error"] = 0;
  return ZunaFrame::Build(answer.dump());
}

// The port-11024 answer, µs a frame: OnReceived (read, keys, build, frame)
// and the send; beside it the reference's build and the same send.
bool MeasureAnswers(int frames) {
  FakeClock clock;
  VehicleDataManager::Links links;
  links.ethernetUp = [] { return true; };
  links.vibrate = [](KORA_NOTIFY_STATE) {};
  links.device = "lo";
  links.port = kJsonPort;
  VehicleDataManager vehicle(clock, links);  // its thread is not started: the calls alone
  SharedData* board = SharedManager::Board();
  board->GpsValid.store(true);
  board->SetLaLongitude(37.25, 127.5);
  const std::string frame = ZunaFrame::Build(R"({"zuna_evt":0,"zuna_vib":0,"zuna_calib":false})");
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  UniqueFd box(pair[0]);
  UniqueFd camera(pair[1]);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    std::vector<uint8_t> buffer(64 << 10);
    while (!done.load() && recv(camera.get(), buffer.data(), buffer.size(), 0) > 0) {
    }
  });
  vehicle.OnReceived(bytes, frame.size());  // the run's first frame only starts the clock
  size_t answerBytes = 0;
  double own = 0;
  double reference = 0;
  bool ok = true;
  for (int round = 0; round < 2 && ok; ++round) {
    const Steady::time_point start = Steady::now();
    for (int i = 0; i < frames && ok; ++i) {
      clock.Advance(std::chrono::milliseconds(60));
      if (round == 0) {
        const std::string answer = vehicle.OnReceived(bytes, frame.size());
        answerBytes = answer.size();
        ok = !answer.empty() && SendTimeout(box.get(), answer.data(), static_cast<int>(answer.size()), 500) >= 0;
      } else {
        const std::string answer = ReferenceAnswer(frame, *board);
        ok = !answer.empty() && WriteAll(box.get(), reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
      }
    }
    (round == 0 ? own : reference) = MicrosSince(start) / frames;
  }
  done.store(true);
  shutdown(box.get(), SHUT_RDWR);
  drain.join();
  if (!ok) return false;
  std::printf(
      "port 11024 answer (%d frames, %zu bytes an answer): read, build and send %.2f us a frame; "
      "nlohmann::json read, build and write %.2f us; ratio %.2f\n",
      frames, answerBytes, own, reference, own / reference);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 500;
  if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
    rounds = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: zuna_tunnel_bench [--rounds N]\n");
    return 2;
  }
  if (rounds < 10) rounds = 10;
  signal(SIGPIPE, SIG_IGN);
  TestRoot root;
  if (!Singleton<SharedManager>::Instance()->Init()) {
    std::fprintf(stderr, "zuna_tunnel_bench: no shared state board\n");
    return 1;
  }
  ConfigManager::Instance()->GetCalibConf()->Speed.Signal = 0;
  SharedManager::Board()->Speed.store(72);

  // The links on loopback; the fleet double returns every record at once.
  ZUNALinkManager::Links links;
  links.ethernetUp = [] { return true; };
  links.device = "lo";
  links.port = kTunnelPort;
  ZUNALinkManager* manager = nullptr;
  links.fleet = [&manager](const uint8_t* data, size_t size) {
    manager->inputRawMessage(data, static_cast<long>(size));
  };
  VehicleDataManager::Links vehicleLinks;
  vehicleLinks.ethernetUp = [] { return true; };
  vehicleLinks.vibrate = [](KORA_NOTIFY_STATE) {};
  vehicleLinks.device = "lo";
  vehicleLinks.port = kJsonPort;
  if (!VehicleDataManager::Adopt(new VehicleDataManager(Clock::System(), vehicleLinks))) return 1;
  manager = new ZUNALinkManager(links);
  if (!ZUNALinkManager::Adopt(manager)) return 1;
  manager->Start(0, 0);

  UniqueFd echo = Listen(kEchoPort);
  if (!echo.valid()) {
    std::fprintf(stderr, "zuna_tunnel_bench: no echo port\n");
    return 1;
  }
  std::thread echoThread(Echo, echo.get());
  // socat relays one connection to the echo, then ends.
  std::vector<std::string> args = {"socat",
                                   "TCP-LISTEN:" + std::to_string(kSocatPort) + ",bind=127.0.0.1,reuseaddr,nodelay",
                                   "TCP:127.0.0.1:" + std::to_string(kEchoPort) + ",nodelay"};
  std::vector<char*> socatArgv;
  for (std::string& arg : args) socatArgv.push_back(arg.data());
  socatArgv.push_back(nullptr);
  pid_t socat = 0;
  if (posix_spawnp(&socat, "socat", nullptr, nullptr, socatArgv.data(), environ) != 0) {
    std::fprintf(stderr, "zuna_tunnel_bench: socat did not start\n");
    return 1;
  }
  const PathFigures own = Measure(kTunnelPort, rounds);
  const PathFigures relay = Measure(kSocatPort, rounds);
  kill(socat, SIGTERM);
  waitpid(socat, nullptr, 0);
  shutdown(echo.get(), SHUT_RDWR);
  echoThread.join();
  ZUNALinkManager::DestroyAll();
  if (!own.ok || !relay.ok) {
    std::fprintf(stderr, "zuna_tunnel_bench: the %s way failed\n", own.ok ? "socat's" : "link's");
    return 1;
  }
  PrintPaths(own, relay);
  if (!MeasureAnswers(rounds * 40)) {
    std::fprintf(stderr, "zuna_tunnel_bench: an answer was not built or sent\n");
    return 1;
  }
  return 0;
}
