// VehicleLinkService: what a vehicle-signal link asks of the service thread:
// the CAN time-out diagnosis and a reboot once CAN data returns after it.
// The device's own forwards to RService; tests hand a link a recording
// double instead.
#ifndef MAIN_KORA_SERIAL_VEHICLE_LINK_SERVICE_H_
#define MAIN_KORA_SERIAL_VEHICLE_LINK_SERVICE_H_

#include <cstdint>

class VehicleLinkService {
 public:
  virtual ~VehicleLinkService() = default;

  // RService::SetDiagnosisFlag.
  virtual void SetDiagnosisFlag(uint32_t bits);
  // RService::RequestReboot.
  virtual void RequestReboot();

  // The device's own (the service thread of ServiceFactory).
  static VehicleLinkService& Device();
};

#endif  // MAIN_KORA_SERIAL_VEHICLE_LINK_SERVICE_H_
