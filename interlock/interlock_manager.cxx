/*
 * Starts the device-manager singleton's thread, then the socket-manager singleton's thread, and
 * returns.
 */
#include "interlock/interlock_manager.h"

#include "interlock/interlock_device_manager.h"
#include "interlock/interlock_sock_manager.h"
#include "main/kora/base/singleton.h"

void InterlockManager::Run() {
  Singleton<InterlockDeviceManager>::Instance()->Start(0, 0);
  Singleton<InterlockSockManager>::Instance()->Start(0, 0);
}
