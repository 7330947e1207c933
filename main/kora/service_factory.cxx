/*
 * Creates the one RService on the first call, under the mutex, and returns the same pointer
 * afterwards.
 */
#include "main/kora/service_factory.h"

#include "main/kora/rservice.h"

ServiceFactory::ServiceFactory() = default;
ServiceFactory::~ServiceFactory() = default;

RService* ServiceFactory::GetService() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mService) mService = std::make_unique<RService>();
  return mService.get();
}
