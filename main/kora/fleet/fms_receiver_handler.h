// What the FMS link's receiver asks of its owner once a terminal frame is
// whole and checked (FMSManager implements it). Calls come on the link's
// reader thread under the owner's handler lock; work that blocks or ends
// the process (importing a profile, installing firmware, formatting,
// rebooting) is the owner's to hand to its own thread.
#ifndef MAIN_KORA_FLEET_FMS_RECEIVER_HANDLER_H_
#define MAIN_KORA_FLEET_FMS_RECEIVER_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <string>

// The link a frame came on, and where an acknowledgement goes.
enum class FmsLink { kSerial, kTcp };
enum class FmsAckTarget { kSerial, kBoth };

// The tracker's position packet (command 0), fields as received.
struct FmsTrackerPosition {
  uint8_t fix = 0;
  uint8_t bcd[6] = {};  // year (from 2000), month, day, hour, minute, second
  uint8_t speed = 0;
  int32_t latitude = 0;   // x 1000
  int32_t longitude = 0;  // x 1000
};

class FmsReceiverHandler {
 public:
  virtual ~FmsReceiverHandler() = default;

  // An acknowledgement frame: `valid` false for a malformed one (the waiter
  // is woken either way).
  virtual void OnAcknowledge(bool valid, uint8_t code) = 0;
  virtual void OnSnapshotStoreRequest() = 0;
  // The 32-byte basic settings frame and the 141-byte configuration frame.
  virtual void OnBasicSettings(const uint8_t* frame) = 0;
  virtual void OnNewConfig(const uint8_t* frame) = 0;
  // A command frame's command byte, from `link`.
  virtual void OnCommand(uint8_t command, FmsLink link) = 0;
  // Face IDs: data, the 10-byte name field, the mode byte.
  virtual void OnFaceIds(const uint8_t* data, size_t length, const uint8_t* name, uint8_t mode) = 0;
  // A vehicle profile whose sum checked out.
  virtual void OnVehicleProfile(const uint8_t* data, size_t length) = 0;
  // A firmware download that arrived whole in `path`.
  virtual void OnFirmwareComplete(const std::string& path) = 0;
  virtual void OnTrackerPosition(const FmsTrackerPosition& position) = 0;
  // Data for the companion camera.
  virtual void OnRelay(const uint8_t* data, size_t length) = 0;
  virtual void SendAck(FmsAckTarget target, uint8_t code) = 0;
  // The tracker acknowledgement, on the packet's link.
  virtual void SendTAck(FmsLink link, uint8_t result, uint16_t messageId) = 0;
};

#endif  // MAIN_KORA_FLEET_FMS_RECEIVER_HANDLER_H_
