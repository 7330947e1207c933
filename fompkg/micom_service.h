// MicomService: what the CAN path's micro-controller link asks of the
// service thread: the power-off device event. The device's own forwards to
// RService; tests hand the link a recording double.
#ifndef FOMPKG_MICOM_SERVICE_H_
#define FOMPKG_MICOM_SERVICE_H_

namespace fompkg {

class MicomService {
 public:
  virtual ~MicomService() = default;
  // RService::SetDeviceEventStatus(DEVICE_EVENT_POWER_OFF).
  virtual void PowerOff();

  static MicomService& Device();
};

}  // namespace fompkg

#endif  // FOMPKG_MICOM_SERVICE_H_
