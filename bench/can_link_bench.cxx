// The CAN link ("DeviceCan") beside socat on the simulated bus. A member
// puts speed frames (the default layout's 0x316, the speed stepping each
// frame) on can0 at a steady rate (2000 frames a second by default); the
// link decodes them into the shared state board, with its status frames on
// (a pair each 100 ms, built from the board, the settings and the face-ID
// store); socat, a second member of the same bus,
//   socat -u UNIX-RECV:<bus>/member-socat /dev/null
// takes the same records. Per side: the receiving thread's processor time a
// frame (its schedstat run time) and their ratio; for the link also the
// heap allocations (operator new) on its thread a frame. scripts/bench runs
// it beside the serial link's benchmark, whose per-frame figure is the
// other path's.
//
// usage: can_link_bench [--seconds S] [--rate N]
#include <dirent.h>
#include <linux/can.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_counter.h"
#include "fompkg/device_can.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/can_socket.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;
constexpr canid_t kSpeedId = 0x316;  // the default layout's speed frame
constexpr size_t kSpeedByte = 6;

class QuietService : public VehicleLinkService {
 public:
  void SetDiagnosisFlag(uint32_t) override {}
  void RequestReboot() override {}
};

double RunNanoseconds(const std::string& schedstat) {
  std::ifstream in(schedstat);
  double nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds;
}

// Puts `frames` speed frames on the bus, one each `period` (speed i % 200).
bool Play(CanSocket& member, long frames, Steady::duration period) {
  const Steady::time_point start = Steady::now();
  can_frame frame{};
  frame.can_id = kSpeedId;
  frame.can_dlc = 8;
  for (long i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + i * period);
    frame.data[kSpeedByte] = static_cast<uint8_t>(i % 200);
    if (!member.Send(&frame, CAN_MTU)) return false;
  }
  return true;
}

// socat as a member of the bus; its processor time a frame (µs), or -1.
double RunSocat(const std::string& bus, CanSocket& member, long frames, Steady::duration period) {
  const std::string path = bus + "/" + CanSocket::kMemberPrefix + "socat";
  std::vector<std::string> args = {"socat", "-u", "UNIX-RECV:" + path, "/dev/null"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  WaitUntil([&] { return std::filesystem::exists(path); });
  const std::string schedstat = "/proc/" + std::to_string(pid) + "/schedstat";
  const double before = RunNanoseconds(schedstat);
  const bool played = Play(member, frames, period);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double used = RunNanoseconds(schedstat) - before;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(path.c_str());
  return played ? used / 1000.0 / static_cast<double>(frames) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long rate = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    if (option == "--rate") rate = std::atol(argv[i + 1]);
  }
  if (seconds <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: can_link_bench [--seconds S] [--rate N]\n");
    return 2;
  }
  const long frames = static_cast<long>(seconds * static_cast<double>(rate));
  const auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / rate));

  TestRoot root;
  const std::string bus = root.path() + CanSocket::kBusFolder + "/can0";
  std::filesystem::create_directories(bus);
  if (!Singleton<SharedManager>::Instance()->Init() || !ConfigManager::Instance()->Init()) {
    std::fprintf(stderr, "can_link_bench: no shared board or settings\n");
    return 1;
  }
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  conf->Speed.Signal = 0;
  conf->CAN.can_tx_en = true;
  conf->CAN.can_tx_id1 = 0x700;
  conf->CAN.can_tx_id2 = 0x701;

  QuietService service;
  android::sp<fompkg::DeviceCan> link = new fompkg::DeviceCan(Clock::System(), service);
  link->CanTxStart(true);
  if (link->run("DeviceCan") != android::NO_ERROR ||
      !WaitUntil([&] { return link->SocketOpen() && link->getTid() != 0; })) {
    std::fprintf(stderr, "can_link_bench: the link did not start\n");
    return 1;
  }
  CanSocket member;
  if (!member.Open("can0") || !member.Bind()) {
    std::fprintf(stderr, "can_link_bench: no bus member\n");
    return 1;
  }
  Play(member, rate / 2, period);  // warm up

  const pid_t tid = link->getTid();
  const std::string schedstat = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  allocation_counter::CountOnlyThread(tid);
  const long long allocationsBefore = allocation_counter::Count();
  const double before = RunNanoseconds(schedstat);
  const bool played = Play(member, frames, period);
  const uint8_t last = static_cast<uint8_t>((frames - 1) % 200);
  const bool seen = played && WaitUntil([&] { return SharedManager::Board()->GetSpeed() == last; });
  const double linkUs = (RunNanoseconds(schedstat) - before) / 1000.0 / static_cast<double>(frames);
  const double allocations =
      static_cast<double>(allocation_counter::Count() - allocationsBefore) / static_cast<double>(frames);
  allocation_counter::CountOnlyThread(0);

  const double socatUs = RunSocat(bus, member, frames, period);
  std::printf("can link at %ld frames/s for %.0f s (%ld frames, last speed %s)\n", rate, seconds, frames,
              seen ? "seen" : "NOT seen");
  std::printf("  DeviceCan  %.2f us a frame, %.2f allocations a frame\n", linkUs, allocations);
  if (socatUs > 0) {
    std::printf("  socat      %.2f us a frame (a bus member reading the same records)\n", socatUs);
    std::printf("  ratio      %.2f\n", linkUs / socatUs);
  } else {
    std::printf("  socat      not measured\n");
  }
  link->SendMessage(static_cast<unsigned>(android::vexar::LThread::kStopMessage));
  link->requestExitAndWait();
  return seen ? 0 : 1;
}
