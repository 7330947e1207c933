/*
 * Runs ftp_peer.py as a child process serving a private temporary folder. The constructor creates
 * the folder, and Start launches the script with the fixed login, the mode and the paths of a port
 * file and a command log. The accessors read the port and the log back, and the destructor kills
 * the script and deletes the folder.
 */
#include "tests/main/kora/fleet/ftp_peer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"

// The folder goes under TMPDIR when it is set, and under /tmp otherwise.
FtpPeer::FtpPeer(const std::string& mode) : mMode(mode) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/ftp-peer-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) mDir = pattern;
  mFolder = mDir + "/served";
  mLogPath = mDir + "/commands.log";
  std::filesystem::create_directories(mFolder);
}

FtpPeer::~FtpPeer() {
  mProcess.Kill();
  std::error_code ignored;
  // The error_code overload is used so that a failed removal cannot throw from the destructor.
  if (!mDir.empty()) std::filesystem::remove_all(mDir, ignored);
}

bool FtpPeer::Start() {
  const std::string portFile = mDir + "/port";
  const std::string script = TestPaths::Source("tests/main/kora/fleet/ftp_peer.py");
  std::vector<std::string> argv = {"/usr/bin/python3", script,   "--folder",    mFolder,   "--user",
                                   User(),             "--password", Password(), "--port-file", portFile,
                                   "--log",            mLogPath,  "--mode",      mMode};
  // The port file's path is handed to the process along with the command line.
  return mProcess.Start(argv, portFile);
}

std::string FtpPeer::Url() const { return "ftp://127.0.0.1:" + std::to_string(port()); }

// Reads the whole log again on each call, so later calls also see commands that arrived since;
// with no log yet, the list is empty.
std::vector<std::string> FtpPeer::Commands() const {
  std::vector<std::string> lines;
  std::ifstream in(mLogPath);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> FtpPeer::CommandsOf(const std::string& verb) const {
  std::vector<std::string> found;
  for (const std::string& line : Commands()) {
    // rfind at position 0 is a prefix test, and the added space makes "MKD" match "MKD /a/b/" but
    // not "MKDX".
    if (line.rfind(verb + " ", 0) == 0) found.push_back(line);
  }
  return found;
}
