/*
 * Delivers the power-off device event to the service, and does nothing when the factory has no
 * service.
 */
#include "fompkg/micom_service.h"

#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"

namespace fompkg {

void MicomService::PowerOff() {
  if (RService* service = ServiceFactory::Instance()->GetService()) {
    service->SetDeviceEventStatus(DEVICE_EVENT_POWER_OFF);
  }
}

MicomService& MicomService::Device() {
  static MicomService device;
  return device;
}

}  // namespace fompkg
