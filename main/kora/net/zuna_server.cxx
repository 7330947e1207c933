/*
 * The loop checks the Ethernet probe on every pass and takes one of three branches. The subclass
 * supplies OnAccepted and ServeClient. Because DisConnect is virtual, the subclass's version also
 * runs on the loop's drops and at its end.
 */
#include "main/kora/net/zuna_server.h"

#include <chrono>

#include "main/kora/base/device_debug.h"
#include "main/kora/net/zuna_socket.h"

bool ZunaServer::InitSocket() {
  mListen = UniqueFd(SetServSocket(mEndpoint.port, mEndpoint.device.c_str()));
  return mListen.valid();
}

void ZunaServer::DisConnect(bool keepListening) {
  if (!keepListening) mListen.Reset();
  mConnected.store(false);
}

void ZunaServer::Run() {
  while (!mStop.load()) {
    if (!mEndpoint.ethernetUp()) {
      if (mConnected.load()) {
        DisConnect(true);
        DeviceDebug::Print(DeviceDebug::Red, "Error Client Socket%s\n", "");
      }
      Pause(std::chrono::milliseconds(200));
    } else if (mConnected.load()) {
      ServeClient();
    } else {
      if (!mListen.valid()) InitSocket();
      // Accept returns within one slice once mStop is set, so a listener with no caller does not
      // hold up stopping.
      const int client = mListen.valid() ? Accept(mListen.get(), mStop) : -1;
      if (client > 0) OnAccepted(UniqueFd(client));
      Pause(std::chrono::milliseconds(500));
    }
  }
  DisConnect(false);
}
