/*
 * Runs the simulated server as a python3 child that keeps its port file, packet log and mode file
 * in a fresh temporary directory, and on destruction kills the child before removing that
 * directory. Start hands those paths to the script, SetMode rewrites the mode file while the
 * server runs, and Packets reads back the log.
 */
#include "tests/main/kora/fleet/zodi_server_peer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/test_paths.h"

ZodiServerPeer::ZodiServerPeer() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zodi-server-XXXXXX";
  // If mkdtemp fails, mDir stays empty, and the destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) mDir = pattern;
}

ZodiServerPeer::~ZodiServerPeer() {
  mProcess.Kill();
  std::error_code ignored;
  if (!mDir.empty()) std::filesystem::remove_all(mDir, ignored);
}

bool ZodiServerPeer::Start(const std::string& replies, const std::string& then) {
  const std::string portFile = mDir + "/port";
  return mProcess.Start({"/usr/bin/python3", TestPaths::Source("sim/fleet/zodi_server.py"), "--port-file", portFile,
                         "--log", mDir + "/server.log", "--replies", replies, "--then", then, "--mode-file",
                         mDir + "/mode"},
                        portFile);
}

void ZodiServerPeer::SetMode(const std::string& mode) const {
  const std::string path = mDir + "/mode";
  // The new mode is written to a side file and renamed over the old one, so the server reads
  // either the old mode or the whole new line, never a partial one.
  std::ofstream(path + ".tmp") << mode << "\n";
  std::filesystem::rename(path + ".tmp", path);
}

std::vector<nlohmann::json> ZodiServerPeer::Packets() const {
  std::vector<nlohmann::json> packets;
  std::ifstream in(mDir + "/server.log");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a malformed line, such as one still being written, into a
    // discarded value that is skipped.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.contains("packet")) packets.push_back(entry);
  }
  return packets;
}
