// The FTP server of the FTP client's tests (ftp_peer.py, on pyftpdlib): a
// folder of its own under the test's temporary folder, a free port on
// 127.0.0.1, and the log of every command it received.
#ifndef TESTS_MAIN_KORA_FLEET_FTP_PEER_H_
#define TESTS_MAIN_KORA_FLEET_FTP_PEER_H_

#include <string>
#include <vector>

#include "tests/main/kora/fleet/script_peer.h"

class FtpPeer {
 public:
  // "normal", "plain-pwd", "stall-stor" or "never-greet" (ftp_peer.py).
  explicit FtpPeer(const std::string& mode = "normal");
  ~FtpPeer();

  FtpPeer(const FtpPeer&) = delete;
  FtpPeer& operator=(const FtpPeer&) = delete;

  // Starts the server and waits until it listens; false when it does not.
  bool Start();

  int port() const { return mProcess.port(); }
  // "ftp://127.0.0.1:<port>".
  std::string Url() const;
  static const char* User() { return "tester"; }
  static const char* Password() { return "s3cr3t-pass"; }
  std::string Login() const { return std::string(User()) + ":" + Password(); }

  // The host path of a path in the served folder ("/a/b").
  std::string Served(const std::string& path) const { return mFolder + path; }
  // Commands received so far, in order ("MKD /a/b/", "PASS ****" ...).
  std::vector<std::string> Commands() const;
  // The received commands that begin with `verb` followed by a space.
  std::vector<std::string> CommandsOf(const std::string& verb) const;

 private:
  std::string mMode;
  std::string mDir;
  std::string mFolder;
  std::string mLogPath;
  ScriptPeer mProcess;
};

#endif  // TESTS_MAIN_KORA_FLEET_FTP_PEER_H_
