// ServiceFactory: creates the one service thread object on first use and
// hands out the same pointer afterwards.
#ifndef MAIN_KORA_SERVICE_FACTORY_H_
#define MAIN_KORA_SERVICE_FACTORY_H_

#include <memory>
#include <mutex>

#include "main/kora/base/singleton.h"

class RService;

class ServiceFactory : public Singleton<ServiceFactory> {
 public:
  ServiceFactory();
  virtual ~ServiceFactory();

  RService* GetService();
  // The service when it exists; never creates it.
  RService* PeekService();

 private:
  std::mutex mMutex;
  std::unique_ptr<RService> mService;
};

#endif  // MAIN_KORA_SERVICE_FACTORY_H_
