// EthernetProbe: one round of the factory network loop test: resolve the
// test server, connect by TCP, send "W9,OK" and read a reply of at least 6
// bytes. Each of the three steps ends after a bound, so a server that does
// not answer (or a cable that is not there) never holds the caller for
// long. Boost.Asio stays inside this unit.
#ifndef MAIN_KORA_FACTORY_ETHERNET_PROBE_H_
#define MAIN_KORA_FACTORY_ETHERNET_PROBE_H_

#include <chrono>
#include <string>

class EthernetProbe {
 public:
  static constexpr char kGreeting[] = "W9,OK";
  static constexpr size_t kReplyLength = 6;
  static constexpr char kPassPrefix[] = "W9,Eth";
  static constexpr std::chrono::milliseconds kStepLimit{1000};

  // One round against host:port (numeric texts). True when the reply came;
  // its first bytes in `reply`. False with the reason in `error`.
  static bool Exchange(const std::string& host, const std::string& port, std::string* reply, std::string* error,
                       std::chrono::milliseconds stepLimit = kStepLimit);
  // Whether a reply tells a passed test.
  static bool Passed(const std::string& reply);
};

#endif  // MAIN_KORA_FACTORY_ETHERNET_PROBE_H_
