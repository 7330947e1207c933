// sim_gps: the GPS module of the simulated board. Links the root's serial
// port (default /dev/ttyS7) to a pseudo-terminal and sends NMEA once per
// period from a start position and speed and an optional JSON track.
//
// usage: sim_gps [--node /dev/ttyS7] [--lat DEG] [--lon DEG] [--speed KMH] [--course DEG] [--no-fix]
//                [--rate HZ] [--track FILE] [--zero EPOCH_SECONDS | --zero-from CAMERA_LOG] [--ublox]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/path_root.h"
#include "sim/common/peer_main.h"
#include "sim/gps/gps_feeder.h"
#include "sim/gps/gps_track.h"

namespace {

// Prints to stdout for --help and to stderr after a rejected option.
void Usage(FILE* out) {
  std::fprintf(out,
               "usage: sim_gps [--node /dev/ttyS7] [--lat DEG] [--lon DEG] [--speed KMH] [--course DEG]\n"
               "               [--no-fix] [--rate HZ] [--track FILE] [--zero EPOCH_SECONDS | --zero-from LOG]\n"
               "               [--ublox]\n"
               "  --node    the serial port under KORA7_ROOT that links to the module (default /dev/ttyS7)\n"
               "  --lat/--lon/--speed/--course  the start: position (degrees), km/h, degrees (default:\n"
               "            standing still with a fix)\n"
               "  --no-fix  start without a fix\n"
               "  --rate    fixes per second (default 1)\n"
               "  --track   JSON list of {\"at\": s, \"lat\", \"lon\", \"speed\", \"course\", \"fix\", \"silent\"}\n"
               "  --zero    the track's zero as wall-clock seconds (default: the start)\n"
               "  --zero-from  the track's zero is the scenario clock's, read from this camera log\n"
               "  --ublox   acknowledge u-blox configuration messages\n");
}

// Accepts only text that strtod reads completely into a finite value within [low, high], both ends
// included. "91" for --lat and "12abc" both fail, and *out is left as it was.
bool Number(const char* text, double low, double high, double* out) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering keeps each status line visible at once when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string node = "/dev/ttyS7";
  std::string trackPath;
  GpsState start;
  double rate = 1;
  // A negative value means --zero was not given.
  double zero = -1;
  std::string zeroLog;
  bool ublox = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // An option's value is the next argument, whatever it is. "--lat --no-fix" reads "--no-fix" as
    // a number and fails.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    // `takes` says whether the option used that next argument, so the loop steps over it.
    bool takes = true;
    if (option == "--node") {
      // The node must start with "/dev/". PathRoot::Resolve maps it under the root later.
      ok = value != nullptr && std::string(value).rfind("/dev/", 0) == 0;
      if (ok) node = value;
    } else if (option == "--lat") {
      ok = value != nullptr && Number(value, -90, 90, &start.latitude);
    } else if (option == "--lon") {
      ok = value != nullptr && Number(value, -180, 180, &start.longitude);
    } else if (option == "--speed") {
      ok = value != nullptr && Number(value, 0, 400, &start.speedKmh);
    } else if (option == "--course") {
      ok = value != nullptr && Number(value, 0, 360, &start.course);
    } else if (option == "--rate") {
      ok = value != nullptr && Number(value, 0.1, 20, &rate);
    } else if (option == "--track") {
      ok = value != nullptr;
      if (ok) trackPath = value;
    } else if (option == "--zero") {
      ok = value != nullptr && Number(value, 0, 1e12, &zero);
    } else if (option == "--zero-from") {
      ok = value != nullptr && *value != '\0';
      if (ok) zeroLog = value;
    } else {
      takes = false;
      if (option == "--no-fix") {
        start.fix = false;
      } else if (option == "--ublox") {
        ublox = true;
      } else if (option == "--help" || option == "-h") {
        Usage(stdout);
        return 0;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "sim_gps: bad or incomplete option %s\n", option.c_str());
      Usage(stderr);
      return 2;
    }
    // This skips the consumed value only after the option is accepted.
    if (takes) ++i;
  }
  // Every serial node is resolved under this root, so nothing starts without it.
  if (PathRoot::Root().empty()) {
    std::fprintf(stderr, "sim_gps: KORA7_ROOT is not set\n");
    return 2;
  }

  GpsTrack track(start);
  if (!trackPath.empty()) {
    std::string text;
    std::string error;
    const bool read = peer_main::ReadWholeFile(trackPath, &text);
    // A read failure and a parse error share one message, using the parser's reason when the file
    // was read.
    if (!read || !track.Parse(text, &error)) {
      std::fprintf(stderr, "sim_gps: %s: %s\n", trackPath.c_str(), read ? error.c_str() : "cannot read");
      return 2;
    }
  }

  const std::atomic<bool>& stop = peer_main::StopOnSignals();
  // The period is 1000 / rate ms, truncated: rate 1 gives 1000 ms, rate 3 gives 333 ms, and the
  // allowed 0.1..20 range gives 10000..50 ms.
  GpsFeeder feeder(track, std::chrono::milliseconds(static_cast<long long>(1000 / rate)), ublox);
  std::string error;
  if (!feeder.Open(PathRoot::Resolve(node), &error)) {
    std::fprintf(stderr, "sim_gps: %s\n", error.c_str());
    return 1;
  }
  // --zero and --zero-from are both applied when both are given, SetZero first and then ZeroFrom.
  if (zero >= 0) feeder.SetZero(peer_main::SteadyAtWall(zero));
  if (!zeroLog.empty()) feeder.ZeroFrom(zeroLog);
  std::printf("sim gps: %s on %s, %.5f %.5f, %.0f km/h%s%s\n", node.c_str(), feeder.ptyName().c_str(),
              start.latitude, start.longitude, start.speedKmh, start.fix ? ", fix" : ", no fix",
              trackPath.empty() ? "" : (", track " + trackPath).c_str());
  // Run returns once `stop` is set by one of the signals that StopOnSignals handles.
  feeder.Run(stop);
  return 0;
}
