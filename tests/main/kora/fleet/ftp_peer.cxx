#include "tests/main/kora/fleet/ftp_peer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_until.h"

FtpPeer::FtpPeer(const std::string& mode) : mMode(mode) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/ftp-peer-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) mDir = pattern;
  mFolder = mDir + "/served";
  mLogPath = mDir + "/commands.log";
  std::filesystem::create_directories(mFolder);
}

FtpPeer::~FtpPeer() {
  if (mPid > 0) {
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }
  std::error_code ignored;
  if (!mDir.empty()) std::filesystem::remove_all(mDir, ignored);
}

bool FtpPeer::Start() {
  const std::string portFile = mDir + "/port";
  const std::string script = TestPaths::Source("tests/main/kora/fleet/ftp_peer.py");
  std::vector<std::string> argv = {"/usr/bin/python3", script,   "--folder",    mFolder,   "--user",
                                   User(),             "--password", Password(), "--port-file", portFile,
                                   "--log",            mLogPath,  "--mode",      mMode};
  mPid = fork();
  if (mPid < 0) return false;
  if (mPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (!WaitUntil([&] { return !ReadHostFile(portFile).empty(); })) return false;
  mPort = std::atoi(ReadHostFile(portFile).c_str());
  return mPort > 0;
}

std::string FtpPeer::Url() const { return "ftp://127.0.0.1:" + std::to_string(mPort); }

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
    if (line.rfind(verb + " ", 0) == 0) found.push_back(line);
  }
  return found;
}
