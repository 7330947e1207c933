// The periods, time-outs and addresses of the interlock daemon. The defaults
// are the device's; tests shorten the periods. Every interval runs on the
// steady clock.
#ifndef INTERLOCK_INTERLOCK_TIMINGS_H_
#define INTERLOCK_INTERLOCK_TIMINGS_H_

#include <chrono>

struct InterlockTimings {
  // kora7's legacy server, which every app request is relayed to.
  const char* relayHost = "127.0.0.1";
  int relayPort = 38813;
  // The daemon's own server, and the port each component listens on.
  int serverPort = 38814;
  int componentPort = 38814;
  // Connecting to kora7 or to a component.
  std::chrono::milliseconds connectTimeout{5000};
  // Waiting for a component's answer, and for a client's request bytes.
  std::chrono::milliseconds replyTimeout{20500};
  std::chrono::milliseconds clientIoTimeout{20500};
  // The device manager's pass, and the keep-alive every so many passes.
  std::chrono::milliseconds pass{100};
  int keepalivePasses = 50;
  // The start-up probe of kora7: its connect time-out, tries and their gap.
  std::chrono::milliseconds probeConnectTimeout{10000};
  int probeTries = 6;
  std::chrono::milliseconds probeGap{500};
  // Client connections served at once; later ones wait in the backlog.
  int maxClients = 16;
};

#endif  // INTERLOCK_INTERLOCK_TIMINGS_H_
