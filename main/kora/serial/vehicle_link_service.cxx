#include "main/kora/serial/vehicle_link_service.h"

#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"

void VehicleLinkService::SetDiagnosisFlag(uint32_t bits) { ServiceFactory::Instance()->GetService()->SetDiagnosisFlag(bits); }

void VehicleLinkService::RequestReboot() { ServiceFactory::Instance()->GetService()->RequestReboot(); }

VehicleLinkService& VehicleLinkService::Device() {
  // Never destroyed: a link's worker may still call it while the process
  // ends.
  static VehicleLinkService* const device = new VehicleLinkService();
  return *device;
}
