/*
 * Creates the service thread object lazily under a mutex. GetService builds it on first use and
 * returns the same pointer afterwards. PeekService only reads it.
 */
#include "main/kora/service/service_factory.h"

#include "main/kora/config/config_manager.h"
#include "main/kora/service/rservice.h"

ServiceFactory::ServiceFactory() = default;
ServiceFactory::~ServiceFactory() = default;

RService* ServiceFactory::GetService() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mService) return mService.get();
  // Every model has the same service thread so far.
  switch (ConfigManager::Instance()->SerialModel()) {
    case 32:
    case 33:
    case 38:
    case 35:
    case 36:
    case 37:
    default:
      mService = std::make_unique<RService>();
      break;
  }
  return mService.get();
}

RService* ServiceFactory::PeekService() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mService.get();
}
