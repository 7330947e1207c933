// A peer script (Python) run by a fleet test: started with its arguments,
// ready once it wrote the port it listens on into a file, killed (with its
// process) when the object goes or the test process dies.
#ifndef TESTS_MAIN_KORA_FLEET_SCRIPT_PEER_H_
#define TESTS_MAIN_KORA_FLEET_SCRIPT_PEER_H_

#include <sys/types.h>

#include <string>
#include <vector>

class ScriptPeer {
 public:
  ScriptPeer() = default;
  ~ScriptPeer();

  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  // Runs `argv` and waits until `portFile` names a port; false when it
  // does not.
  bool Start(const std::vector<std::string>& argv, const std::string& portFile);
  void Kill();
  int port() const { return mPort; }

 private:
  pid_t mPid = -1;
  int mPort = 0;
};

#endif  // TESTS_MAIN_KORA_FLEET_SCRIPT_PEER_H_
