// sim_camera: the simulated cabin camera of the simulated board. It holds
// the capture node's socket (the root's /dev/video0 or /dev/video1), serves
// the size and rate the device sets, from a moving test pattern or a raw
// NV12 / Y4M 4:2:0 file, and paints the driver's state from a timeline into
// every frame (sim/common/frame_mark.h).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "main/kora/device/vexar_module.h"
#include "platform/camera_wire.h"
#include "platform/path_root.h"
#include "platform/vexar_state_file.h"
#include "sim/camera/camera_server.h"
#include "sim/camera/driver_timeline.h"
#include "sim/camera/file_source.h"
#include "sim/camera/pattern_source.h"
#include "sim/common/peer_main.h"

namespace {

// Prints the option summary to stdout for --help, and to stderr after a bad option.
void Usage(FILE* out) {
  std::fprintf(out,
               "usage: sim_camera [--node /dev/video0] [--size WxH] [--fps N] [--source pattern|FILE]\n"
               "                  [--timeline FILE] [--zero EPOCH_SECONDS] [--announce] [--stats-every S]\n"
               "                  [--frame-log FILE]\n"
               "  --node        the capture node under KORA7_ROOT (default /dev/video0)\n"
               "  --size        the picture size until the device sets one; for a raw NV12 file\n"
               "                its size (default 1280x720)\n"
               "  --source      'pattern' (default), a raw NV12 file or a .y4m file (played in a loop)\n"
               "  --timeline    JSON list of {\"from\": s, \"to\": s, \"state\": [names], \"id\": n}\n"
               "  --zero        the timeline's zero as wall-clock seconds (default: the first frame)\n"
               "  --announce    set the board driver's camera detection flags for this camera\n"
               "  --stats-every print the served and dropped counts every S seconds (default 10)\n"
               "  --frame-log   one line per served frame: sequence, monotonic seconds, state word\n");
}

bool ParseSize(const std::string& text, int* width, int* height) {
  unsigned w = 0;
  unsigned h = 0;
  char extra = 0;
  // Exactly two conversions must match: "1280x720" passes, "1280x720p" fills the trailing %c and
  // is refused, and "1280" fills only one.
  if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &extra) != 2) return false;
  // Uses the same bounds and evenness rule as FileSource's size check, so any --size that parses
  // here is also accepted for a raw file.
  if (w < CameraWire::kMinSide || w > CameraWire::kMaxSide || h < CameraWire::kMinSide || h > CameraWire::kMaxSide ||
      w % 2 != 0 || h % 2 != 0) {
    return false;
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

bool ParseNumber(const std::string& text, long long low, long long high, long long* value) {
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  // Rejects empty text (end stays at the start), trailing characters, overflow (errno set) and
  // values outside low..high; on failure `value` is left untouched.
  if (errno != 0 || end == text.c_str() || *end != '\0' || number < low || number > high) return false;
  *value = number;
  return true;
}

// Sets the detection flags the device reads at start-up (board driver
// request 'M' 8, and the live signal word, request 'M' 13): the driver
// camera (and full HD) for /dev/video0, the in-cabin camera for /dev/video1.
bool Announce(const std::string& node, int width, int height) {
  // The state file is resolved through the same PathRoot as the capture node.
  const std::string statePath = PathRoot::Resolve("/dev/vexar");
  return VexarStateFile::Update(statePath, [&](VexarState& state) {
    std::vector<uint32_t> words;
    // An existing flag word is kept and added to, so an announcing camera does not clear a flag
    // set earlier. Anything other than exactly one stored word starts from 0.
    uint32_t flags = state.Words(VEXAR_IOC_CAMERA_FLAGS, &words) && words.size() == 1 ? words[0] : 0;
    if (node == "/dev/video1") {
      flags |= 0x02;
    } else {
      flags |= 0x01;
      // Only the main node tracks the full HD flag: it is set for exactly 1920x1080 and cleared
      // for any other size, so a restart at a smaller size removes it.
      if (width == 1920 && height == 1080) {
        flags |= 0x10;
      } else {
        flags &= ~0x10u;
      }
    }
    state.SetWords(VEXAR_IOC_CAMERA_FLAGS, {flags});
    // The signal word is overwritten with the whole flag word, not merged with what it held
    // before.
    state.SetWords(VEXAR_IOC_CAMERA_SIGNAL, {flags});
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffers stdout so that each status line appears at once, even when the output is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string node = "/dev/video0";
  std::string sourceName = "pattern";
  std::string timelinePath;
  std::string frameLogPath;
  int width = 1280;
  int height = 720;
  long long fps = 30;
  long long statsEvery = 10;
  std::optional<long long> zero;
  bool announce = false;

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Takes the next argument as the option's value and steps past it. An option that ends the
    // argument list fails.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    long long number = 0;
    bool ok = true;
    if (option == "--node") {
      // The node must begin with /dev/, and it is later handed to PathRoot::Resolve.
      ok = value(&node) && node.rfind("/dev/", 0) == 0;
    } else if (option == "--size") {
      ok = value(&text) && ParseSize(text, &width, &height);
    } else if (option == "--fps") {
      ok = value(&text) && ParseNumber(text, 1, CameraWire::kMaxFps, &fps);
    } else if (option == "--source") {
      ok = value(&sourceName);
    } else if (option == "--timeline") {
      ok = value(&timelinePath);
    } else if (option == "--zero") {
      // --zero takes an epoch second from 0 to 2^40.
      ok = value(&text) && ParseNumber(text, 0, 1LL << 40, &number);
      zero = number;
    } else if (option == "--frame-log") {
      ok = value(&frameLogPath);
    } else if (option == "--announce") {
      announce = true;
    } else if (option == "--stats-every") {
      // A value of 0 passes and turns the periodic counts off.
      ok = value(&text) && ParseNumber(text, 0, 3600, &statsEvery);
    } else if (option == "--help" || option == "-h") {
      Usage(stdout);
      return 0;
    } else {
      ok = false;
    }
    // The first bad option prints usage and exits with 2, and later options are not looked at.
    if (!ok) {
      std::fprintf(stderr, "sim_camera: bad or incomplete option %s\n", option.c_str());
      Usage(stderr);
      return 2;
    }
  }

  std::optional<DriverTimeline> timeline;
  if (!timelinePath.empty()) {
    std::string text;
    // The timeline is read and checked before the source or socket is opened, so a bad file exits
    // with 2 and nothing is left behind.
    if (!peer_main::ReadWholeFile(timelinePath, &text)) {
      std::fprintf(stderr, "sim_camera: cannot read %s\n", timelinePath.c_str());
      return 2;
    }
    std::string error;
    timeline = DriverTimeline::Parse(text, &error);
    if (!timeline) {
      std::fprintf(stderr, "sim_camera: %s: %s\n", timelinePath.c_str(), error.c_str());
      return 2;
    }
  }

  std::unique_ptr<FrameSource> source;
  if (sourceName == "pattern") {
    // The pattern uses --size directly. A file source checks that size (raw) or replaces it with
    // the header's size (Y4M).
    source = std::make_unique<PatternSource>(width, height);
  } else {
    std::string error;
    source = FileSource::Open(sourceName, width, height, &error);
    if (source == nullptr) {
      std::fprintf(stderr, "sim_camera: %s\n", error.c_str());
      return 2;
    }
  }

  const std::atomic<bool>& stop = peer_main::StopOnSignals();
  // The server holds a reference to the source and a pointer to the timeline. Both live in main
  // until after Run returns.
  CameraServer server(*source, static_cast<int>(fps), timeline ? &*timeline : nullptr);
  // Owns the log with fclose as its deleter, so the file is closed on every return after this
  // point; the server only borrows it.
  std::unique_ptr<FILE, int (*)(FILE*)> frameLog(nullptr, &std::fclose);
  if (!frameLogPath.empty()) {
    frameLog.reset(std::fopen(frameLogPath.c_str(), "w"));
    if (!frameLog) {
      std::fprintf(stderr, "sim_camera: cannot write %s: %s\n", frameLogPath.c_str(), std::strerror(errno));
      return 2;
    }
    std::setvbuf(frameLog.get(), nullptr, _IOLBF, 0);
    server.SetFrameLog(frameLog.get());
  }
  std::string error;
  // A Listen failure exits with 1, which is kept apart from 2 for bad arguments or input files.
  if (!server.Listen(PathRoot::Resolve(node), &error)) {
    std::fprintf(stderr, "sim_camera: %s\n", error.c_str());
    return 1;
  }
  // Without --zero, the server uses its first served frame as the timeline's zero.
  if (zero) server.SetZero(peer_main::SteadyAtWall(static_cast<double>(*zero)));
  // Announces with the source's size, which for a Y4M file comes from its header and not from
  // --size.
  if (announce && !Announce(node, source->width(), source->height())) {
    std::fprintf(stderr, "sim_camera: cannot set the detection flags in /dev/vexar: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("sim camera: %s %dx%d at %lld fps from %s%s\n", node.c_str(), source->width(), source->height(), fps,
              source->Describe().c_str(), timeline ? (", timeline " + timelinePath).c_str() : "");
  // Blocks until a stop signal sets the flag.
  server.Run(stop, std::chrono::seconds(statsEvery));
  return 0;
}
