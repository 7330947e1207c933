/*
 * Runs a peer program in a forked child and learns its port from a file. Start removes any stale
 * port file, execs `argv` in the child, then polls until the file has content and parses it. Kill,
 * which the destructor also runs, sends SIGKILL and reaps the child.
 */
#include "tests/main/kora/fleet/script_peer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/read_host_file.h"
#include "tests/support/wait_until.h"

ScriptPeer::~ScriptPeer() { Kill(); }

bool ScriptPeer::Start(const std::vector<std::string>& argv, const std::string& portFile) {
  // Removed first so a port left by an earlier run is not mistaken for this peer's.
  unlink(portFile.c_str());
  std::vector<std::string> args = argv;
  mPid = fork();
  if (mPid < 0) return false;
  if (mPid == 0) {
    // Makes the kernel kill the child if the test process dies, so no peer outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    // Only reached when execv fails; 127 marks the failed exec.
    _exit(127);
  }
  if (!WaitUntil([&] { return !ReadHostFile(portFile).empty(); })) return false;
  mPort = std::atoi(ReadHostFile(portFile).c_str());
  return mPort > 0;
}

void ScriptPeer::Kill() {
  if (mPid <= 0) return;
  kill(mPid, SIGKILL);
  waitpid(mPid, nullptr, 0);
  // Reset so a second Kill, such as the destructor's after an explicit one, does nothing.
  mPid = -1;
}
