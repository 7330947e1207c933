// sim_micom: the vehicle micro-controller of the simulated board.
// Serial path (default): links the root's /dev/ttyS4 and /dev/ttyS3 to
// pseudo-terminals it holds, answers the device's handshake and relays the
// vehicle plan's CAN frames; logs the ttyS4 frames and the vehicle's changes.
// CAN path (--path can): links /dev/ttyVMS0, answers the 'W' frames and the
// firmware update, and plays the vehicle on the CAN bus stand-in
// (CanMicomSimulator).
//
// usage: sim_micom [--path serial|can] [--plan FILE] [--log FILE]
//                  [--camera-log FILE | --zero EPOCH_SECONDS] [--version M.m] [--supercap N] [--silent]
//                  serial path: [--stray] [--noise] [--chatty]
//                  CAN path: [--bad-checksum] [--wrong-ack N] [--no-acks] [--no-bus] [--firmware FILE]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/path_root.h"
#include "sim/common/peer_main.h"
#include "sim/micom/can_micom_simulator.h"
#include "sim/micom/micom_simulator.h"
#include "sim/micom/vehicle_plan.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: sim_micom [--path serial|can] [--plan FILE] [--log FILE]\n"
               "                 [--camera-log FILE | --zero EPOCH_SECONDS] [--version M.m] [--supercap N]\n"
               "                 [--silent] [--stray] [--noise] [--chatty]\n"
               "                 [--bad-checksum] [--wrong-ack N] [--no-acks] [--no-bus] [--firmware FILE]\n"
               "  --path        serial (default: /dev/ttyS4 and /dev/ttyS3) or can (/dev/ttyVMS0 and the CAN bus)\n"
               "  --plan        the vehicle plan (JSON, sim/micom/vehicle_plan.h; default: standing still)\n"
               "  --log         its log (default <root>/.board/micom.log)\n"
               "  --camera-log  the scenario clock's zero is the camera's first frame in this log\n"
               "  --zero        ... or this wall-clock time (default: the start)\n"
               "  --version     the version it reports (default 2.4)\n"
               "  --supercap    the super-capacitor value it reports (default 4900)\n"
               "  --silent      never sends a byte; --stray: one stray byte on each line first;\n"
               "  --noise       random bytes between relayed frames; --chatty: an unasked frame each 500 ms\n"
               "  CAN path:     --bad-checksum: every frame's checksum off by one; --wrong-ack N: block N's first\n"
               "                acknowledgement names N - 1; --no-acks: no block acknowledged; --no-bus: never on\n"
               "                the CAN bus; --firmware: where a received image is kept (default\n"
               "                <root>/.board/micom-firmware.bin)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string planPath;
  std::string logPath;
  std::string cameraLog;
  double zero = -1;
  bool canPath = false;
  MicomSimulator::Options options;
  CanMicomSimulator::Options canOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // The next argument, or null at the end; an option that needs a value and has none falls
    // through to the final else and is rejected.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (option == "--path" && value != nullptr) {
      // ++i consumes the value so the loop does not read it as an option.
      const std::string path = argv[++i];
      ok = path == "serial" || path == "can";
      canPath = path == "can";
    } else if (option == "--bad-checksum") {
      canOptions.badChecksum = true;
    } else if (option == "--no-acks") {
      canOptions.noAcks = true;
    } else if (option == "--no-bus") {
      canOptions.noBus = true;
    } else if (option == "--wrong-ack" && value != nullptr) {
      char* end = nullptr;
      const long block = std::strtol(argv[++i], &end, 10);
      // The end check rejects trailing text, and the range is one block-number byte; an empty
      // value parses as 0 and so fails the range.
      ok = *end == '\0' && block >= 1 && block <= 255;
      canOptions.wrongAckBlock = static_cast<int>(block);
    } else if (option == "--firmware" && value != nullptr) {
      canOptions.firmwarePath = argv[++i];
    } else if (option == "--plan" && value != nullptr) {
      planPath = argv[++i];
    } else if (option == "--log" && value != nullptr) {
      logPath = argv[++i];
    } else if (option == "--camera-log" && value != nullptr) {
      cameraLog = argv[++i];
    } else if (option == "--zero" && value != nullptr) {
      char* end = nullptr;
      zero = std::strtod(argv[++i], &end);
      // -1 is the "not given" marker, so only non-negative times count as a given zero.
      ok = *end == '\0' && zero >= 0;
    } else if (option == "--version" && value != nullptr) {
      // Both parts must parse and fit in a byte, since the version frames carry each as one byte.
      ok = std::sscanf(argv[++i], "%d.%d", &options.versionMajor, &options.versionMinor) == 2 &&
           options.versionMajor >= 0 && options.versionMajor < 256 && options.versionMinor >= 0 &&
           options.versionMinor < 256;
    } else if (option == "--supercap" && value != nullptr) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(argv[++i], &end, 10);
      // The value is stored as uint32_t, so anything wider is refused.
      ok = *end == '\0' && number <= 0xFFFFFFFFul;
      options.superCap = static_cast<uint32_t>(number);
    } else if (option == "--silent") {
      options.silent = true;
    } else if (option == "--stray") {
      options.stray = true;
    } else if (option == "--noise") {
      options.noise = true;
    } else if (option == "--chatty") {
      options.chatty = true;
    } else if (option == "--help" || option == "-h") {
      Usage(stdout);
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "sim_micom: bad or incomplete option %s\n", option.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Every default path below is resolved under the root, so it must be set first.
  if (PathRoot::Root().empty()) {
    std::fprintf(stderr, "sim_micom: KORA7_ROOT is not set\n");
    return 2;
  }
  // With no --plan the default-constructed plan is used. A read failure reports "cannot read"; a
  // parse failure reports the plan's own error.
  VehiclePlan plan;
  if (!planPath.empty()) {
    std::string text;
    std::string error;
    const bool read = peer_main::ReadWholeFile(planPath, &text);
    if (!read || !plan.Parse(text, &error)) {
      std::fprintf(stderr, "sim_micom: %s: %s\n", planPath.c_str(), read ? error.c_str() : "cannot read");
      return 2;
    }
  }
  if (logPath.empty()) logPath = PathRoot::Resolve("/.board/micom.log");
  // Opened for appending, so earlier runs' lines stay. The simulators keep the raw FILE*, and they
  // are declared after this owner, so they are destroyed before fclose runs.
  std::unique_ptr<FILE, int (*)(FILE*)> log(std::fopen(logPath.c_str(), "a"), &std::fclose);
  if (!log) {
    std::fprintf(stderr, "sim_micom: cannot write %s\n", logPath.c_str());
    return 1;
  }

  // --zero wins over --camera-log, which wins over the start time; whichever is chosen becomes a
  // callable the simulator asks for the zero.
  ScenarioTime::ZeroSource zeroSource;
  if (zero >= 0) {
    // The wall-clock time is turned into a steady time point once, here, so later clock changes do
    // not move it.
    const auto at = peer_main::SteadyAtWall(zero);
    zeroSource = [at] { return std::optional<ScenarioTime::SteadyTime>(at); };
  } else if (!cameraLog.empty()) {
    // The camera log is searched on each call, not once here, so a zero can be found after the
    // camera starts writing.
    zeroSource = [cameraLog] { return peer_main::ScenarioZeroFromLog(cameraLog); };
  } else {
    // Without either option the scenario's zero is this moment, before the lines are opened.
    const auto at = std::chrono::steady_clock::now();
    zeroSource = [at] { return std::optional<ScenarioTime::SteadyTime>(at); };
  }
  // Run polls this flag, which turns true on a stop signal.
  const std::atomic<bool>& stop = peer_main::StopOnSignals();
  std::string error;
  // The CAN path takes the shared switches from the serial Options, so parsing fills only one set.
  if (canPath) {
    canOptions.versionMajor = options.versionMajor;
    canOptions.versionMinor = options.versionMinor;
    canOptions.silent = options.silent;
    // The CAN frame carries one byte, so the serial value is scaled down and capped: the default
    // 4900 becomes 49, and 30000 becomes 255.
    canOptions.superCap = static_cast<int>(std::min<uint32_t>(options.superCap / 100, 255));
    if (canOptions.firmwarePath.empty()) canOptions.firmwarePath = PathRoot::Resolve("/.board/micom-firmware.bin");
    CanMicomSimulator micom(plan, canOptions, log.get());
    // The line is opened before the zero source is set and before the banner, so a failure exits
    // with nothing announced.
    if (!micom.Open(PathRoot::Resolve("/dev/ttyVMS0"), &error)) {
      std::fprintf(stderr, "sim_micom: %s\n", error.c_str());
      return 1;
    }
    micom.SetZeroSource(zeroSource);
    std::printf("sim micom: /dev/ttyVMS0 on %s, CAN bus %s, version %d.%d%s%s%s%s%s%s\n", micom.lineName().c_str(),
                canOptions.noBus ? "not joined" : canOptions.interface.c_str(), options.versionMajor,
                options.versionMinor, options.silent ? ", silent" : "", canOptions.badChecksum ? ", bad checksum" : "",
                canOptions.wrongAckBlock != 0 ? ", wrong ack" : "", canOptions.noAcks ? ", no acks" : "",
                planPath.empty() ? "" : ", plan ", planPath.c_str());
    // Blocks until the stop flag is set; the simulator and then the log are released on return.
    micom.Run(stop);
    return 0;
  }
  MicomSimulator micom(plan, options, log.get());
  // Opens ttyS4 and then ttyS3; if ttyS4 fails, ttyS3 is not tried.
  if (!micom.Open(PathRoot::Resolve("/dev/ttyS4"), PathRoot::Resolve("/dev/ttyS3"), &error)) {
    std::fprintf(stderr, "sim_micom: %s\n", error.c_str());
    return 1;
  }
  micom.SetZeroSource(zeroSource);
  std::printf("sim micom: /dev/ttyS4 on %s, /dev/ttyS3 on %s, version %d.%d%s%s%s%s%s\n", micom.txName().c_str(),
              micom.rxName().c_str(), options.versionMajor, options.versionMinor, options.silent ? ", silent" : "",
              options.stray ? ", stray byte" : "", options.noise ? ", noise" : "", options.chatty ? ", chatty" : "",
              planPath.empty() ? "" : (", plan " + planPath).c_str());
  // Blocks until a stop signal; the log is closed after the simulator is gone.
  micom.Run(stop);
  return 0;
}
