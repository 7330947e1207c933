// A receiver handler that writes each call as a line ("command 3 serial",
// "ack-out both 1" ...) for the receiver's tests and fuzzer.
#ifndef TESTS_MAIN_KORA_FLEET_RECORDING_RECEIVER_HANDLER_H_
#define TESTS_MAIN_KORA_FLEET_RECORDING_RECEIVER_HANDLER_H_

#include <string>
#include <vector>

#include "main/kora/fleet/fms_receiver_handler.h"

// Turns each handler call into one text line in `lines`, so a test can compare a whole call
// sequence as strings.
class RecordingReceiverHandler : public FmsReceiverHandler {
 public:
  std::vector<std::string> lines;

  // Any link other than kSerial is written as "tcp".
  static const char* Name(FmsLink link) { return link == FmsLink::kSerial ? "serial" : "tcp"; }
  void Add(const std::string& line) { lines.push_back(line); }

  // An invalid acknowledge gets "bad " before its code, as "ack bad 5"; a valid one reads "ack 5".
  void OnAcknowledge(bool valid, uint8_t code) override {
    Add(std::string("ack ") + (valid ? "" : "bad ") + std::to_string(code));
  }
  void OnSnapshotStoreRequest() override { Add("snapshot-store"); }
  // Only byte 3 of the frame is written.
  void OnBasicSettings(const uint8_t* frame) override { Add("basic " + std::to_string(frame[3])); }
  // Only byte 4 of the frame is written.
  void OnNewConfig(const uint8_t* frame) override { Add("config " + std::to_string(frame[4])); }
  void OnCommand(uint8_t command, FmsLink link) override {
    Add("command " + std::to_string(command) + " " + Name(link));
  }
  // The name is read as exactly 10 bytes, then c_str() cuts it at its first NUL, so a shorter name
  // appears without padding. For an empty payload, 0 is written instead of reading data[0].
  void OnFaceIds(const uint8_t* data, size_t length, const uint8_t* name, uint8_t mode) override {
    Add("faces " + std::to_string(mode) + " " + std::string(reinterpret_cast<const char*>(name), 10).c_str() + " " +
        std::to_string(length) + " " + std::to_string(length ? data[0] : 0));
  }
  void OnVehicleProfile(const uint8_t* data, size_t length) override {
    // The length guard keeps an empty payload from reading data[0]; "profile 0 0" marks it.
    Add("profile " + std::to_string(length) + " " + std::to_string(length ? data[0] : 0));
  }
  void OnFirmwareComplete(const std::string& path) override { Add("firmware " + path); }
  void OnTrackerPosition(const FmsTrackerPosition& p) override {
    Add("tracker " + std::to_string(p.fix) + " " + std::to_string(p.speed) + " " + std::to_string(p.latitude) + " " +
        std::to_string(p.longitude));
  }
  void OnRelay(const uint8_t* data, size_t length) override {
    // Same guard as the profile line: a zero length writes 0 for the first byte.
    Add("relay " + std::to_string(length) + " " + std::to_string(length ? data[0] : 0));
  }
  void SendAck(FmsAckTarget target, uint8_t code) override {
    // Any target other than kBoth is written as "serial".
    Add(std::string("ack-out ") + (target == FmsAckTarget::kBoth ? "both " : "serial ") + std::to_string(code));
  }
  void SendTAck(FmsLink link, uint8_t result, uint16_t id) override {
    Add(std::string("tack ") + Name(link) + " " + std::to_string(result) + " " + std::to_string(id));
  }
};

#endif  // TESTS_MAIN_KORA_FLEET_RECORDING_RECEIVER_HANDLER_H_
