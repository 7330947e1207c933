/*
 * Decides which local processes may use the web command socket. The constructor reads an optional
 * front-end uid from the secrets settings. PeerUid asks the kernel for the connected peer's uid,
 * and Allows accepts it when it is root, this process's own uid, or that front-end uid.
 */
#include "main/kora/state/web_peer_policy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "main/kora/base/device_debug.h"
#include "main/kora/config/secret_settings.h"

WebPeerPolicy::WebPeerPolicy() : mOwn(getuid()) {
  const std::string text = SecretSettings::WebPeerUid();
  if (text.empty()) return;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // The check refuses text with no digits, trailing text, a leading minus (strtoul would wrap it
  // to a huge value) and values above (uid_t)-2, so (uid_t)-1 is never accepted.
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' ||
      value > static_cast<unsigned long>(static_cast<uid_t>(-2))) {
    DeviceDebug::Print(DeviceDebug::Red, "[data_manager] web peer_uid is no user id, ignored%s\n", "");
    return;
  }
  mFrontEnd = static_cast<uid_t>(value);
  mHasFrontEnd = true;
}

bool WebPeerPolicy::PeerUid(int fd, uid_t* uid) {
  ucred credentials = {};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
    return false;
  }
  *uid = credentials.uid;
  return true;
}

bool WebPeerPolicy::Allows(uid_t uid) const {
  return uid == 0 || uid == mOwn || (mHasFrontEnd && uid == mFrontEnd);
}
