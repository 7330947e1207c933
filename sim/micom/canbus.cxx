// canbus: cansend and candump for the CAN bus stand-in of a board root
// (can-utils need AF_CAN, which this kernel lacks): a member of the bus
// folder <root>/.board/can/<interface>/ like any other.
//
// usage: canbus [-i INTERFACE] send ID#DATA    one frame ("123#DEADBEEF")
//        canbus [-i INTERFACE] dump            every frame, as candump prints it,
//                                              until SIGINT or SIGTERM
#include <poll.h>

#include <cstdio>
#include <string>

#include "platform/can_socket.h"
#include "platform/path_root.h"
#include "sim/common/peer_main.h"
#include "sim/micom/can_frame_text.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: canbus [-i INTERFACE] send ID#DATA\n"
               "       canbus [-i INTERFACE] dump\n"
               "  the CAN bus stand-in of the board root KORA7_ROOT (default interface can0)\n");
  return 2;
}

int Dump(CanSocket& bus, const std::string& interface) {
  const std::atomic<bool>& stop = peer_main::StopOnSignals();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  while (!stop.load()) {
    pollfd entry = {bus.fd(), POLLIN, 0};
    if (poll(&entry, 1, 200) <= 0) continue;
    canfd_frame frame;
    const ssize_t size = bus.Receive(&frame);
    if (size < 0) return 1;
    if (size > 0) std::printf("%s\n", can_frame_text::Dump(interface, frame).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string interface = "can0";
  int at = 1;
  if (at + 1 < argc && std::string(argv[at]) == "-i") {
    interface = argv[at + 1];
    at += 2;
  }
  if (at >= argc) return Usage();
  const std::string command = argv[at];
  if (PathRoot::Root().empty()) {
    std::fprintf(stderr, "canbus: KORA7_ROOT is not set\n");
    return 2;
  }
  CanSocket bus;
  if (!bus.Open(interface.c_str()) || !bus.EnableFdFrames() || !bus.Bind()) {
    std::fprintf(stderr, "canbus: %s: no such interface (is slcand up?)\n", interface.c_str());
    return 1;
  }
  if (command == "send" && at + 2 == argc) {
    can_frame frame;
    std::string error;
    if (!can_frame_text::Parse(argv[at + 1], &frame, &error)) {
      std::fprintf(stderr, "canbus: %s: %s\n", argv[at + 1], error.c_str());
      return 2;
    }
    if (!bus.Send(&frame, CAN_MTU)) {
      std::perror("canbus: send");
      return 1;
    }
    return 0;
  }
  if (command == "dump" && at + 1 == argc) return Dump(bus, interface);
  return Usage();
}
