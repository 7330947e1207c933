// WebPeerPolicy: which local processes may use the web command socket. Only
// the device's own programs: root, kora7's own user, and the web front
// end's user when the secrets file names one ("web", "peer_uid"; the socket
// file is then handed to that user). The socket itself is mode 0600.
#ifndef MAIN_KORA_STATE_WEB_PEER_POLICY_H_
#define MAIN_KORA_STATE_WEB_PEER_POLICY_H_

#include <sys/types.h>

class WebPeerPolicy {
 public:
  // Reads the front end's user from the secrets file.
  WebPeerPolicy();

  // The user of the process at the other end of the connected `fd`; false
  // when the kernel does not tell.
  static bool PeerUid(int fd, uid_t* uid);
  bool Allows(uid_t uid) const;
  // The front end's user, when one is set.
  bool HasFrontEndUid() const { return mHasFrontEnd; }
  uid_t FrontEndUid() const { return mFrontEnd; }

 private:
  uid_t mOwn;
  uid_t mFrontEnd = 0;
  bool mHasFrontEnd = false;
};

#endif  // MAIN_KORA_STATE_WEB_PEER_POLICY_H_
