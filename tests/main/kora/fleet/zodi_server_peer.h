// The simulated ZodiTech server (sim/fleet/zodi_server.py) for a test: a
// free port on 127.0.0.1, its replies scripted, and its log of the packets
// it received, each split into its fields by the server.
#ifndef TESTS_MAIN_KORA_FLEET_ZODI_SERVER_PEER_H_
#define TESTS_MAIN_KORA_FLEET_ZODI_SERVER_PEER_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/main/kora/fleet/script_peer.h"

class ZodiServerPeer {
 public:
  ZodiServerPeer();
  ~ZodiServerPeer();

  ZodiServerPeer(const ZodiServerPeer&) = delete;
  ZodiServerPeer& operator=(const ZodiServerPeer&) = delete;

  // `replies`: the first packets' answers ("ok,none,split" ...); `then`:
  // the answer to every later packet until SetMode.
  bool Start(const std::string& replies = "", const std::string& then = "ok");
  int port() const { return mProcess.port(); }
  // The answer to the packets from now on.
  void SetMode(const std::string& mode) const;

  // The packets received so far: {"packet", "fields"} or {"packet",
  // "error"}.
  std::vector<nlohmann::json> Packets() const;

 private:
  std::string mDir;
  ScriptPeer mProcess;
};

#endif  // TESTS_MAIN_KORA_FLEET_ZODI_SERVER_PEER_H_
