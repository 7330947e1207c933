// VehicleDataManager (thread "ZUNAVehicleMTh"): the companion camera's JSON
// exchange on port 11024. The camera sends its warning events in frames
// (ZunaFrame); an event it lets vibrate buzzes the driver's vibrator
// (patterns 51-54) and its calibration flag lands in SharedData. The box
// answers, at most once per 50 ms on the steady clock and not to the first
// frame of a run, with the vehicle signals, the time (once per connection,
// while the GPS is valid), the position and its error code.
#ifndef MAIN_KORA_NET_VEHICLE_DATA_MANAGER_H_
#define MAIN_KORA_NET_VEHICLE_DATA_MANAGER_H_

#include <json-c/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "main/kora/base/clock.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/net/zuna_server.h"
#include "main/kora/warning/notify_types.h"

class VehicleDataManager : public ZunaServer, public Singleton<VehicleDataManager> {
 public:
  static constexpr int kPort = 11024;
  static constexpr std::chrono::milliseconds kAnswerGap{50};
  // Receives in a row without a frame before the client is dropped.
  static constexpr int kMissLimit = 31;

  struct Links {
    EthernetProbe ethernetUp = NetworkEthernetProbe();
    // Where vibration patterns go (default: NotifyManager::VibratorOn).
    std::function<void(KORA_NOTIFY_STATE)> vibrate;
    std::string device = kZunaInterface;
    int port = kPort;
  };

  VehicleDataManager();
  VehicleDataManager(const Clock& clock, Links links);
  ~VehicleDataManager() override;

  int OnCreate() override;
  // Also clears time sent.
  void DisConnect(bool keepListening) override;

  // The camera's keys: the vibration pattern and the calibration flag.
  void packet_parse_json(json_object* object);
  // The answer's keys (a new object; the caller puts it).
  json_object* SendVehicleData();
  // One receive: the answer frame to send, or empty for none.
  std::string OnReceived(const uint8_t* bytes, size_t size);

 protected:
  void OnAccepted(UniqueFd client) override;
  // One receive on the client and its answer.
  void ServeClient() override;

 private:
  void Vibrate(KORA_NOTIFY_STATE state);

  const Clock& mClock;
  const std::function<void(KORA_NOTIFY_STATE)> mVibrate;
  bool mTimeSent = false;
  int mMisses = 0;
  // When the last answer went (or the run's first frame came).
  std::optional<Clock::SteadyTime> mLastAnswer;
};

#endif  // MAIN_KORA_NET_VEHICLE_DATA_MANAGER_H_
