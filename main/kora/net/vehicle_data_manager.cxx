/*
 * Serves the camera's framed JSON on the ZunaServer connection. ServeClient receives on the client
 * socket and passes each receive to OnReceived. OnReceived unframes and parses it, lets
 * packet_parse_json drive the vibrator and the calibration flag, and frames the answer built by
 * SendVehicleData when the gap allows. Receives that bring nothing are counted in mMisses until
 * the client is dropped. mTimeSent and mMisses are cleared per connection; mLastAnswer is never
 * cleared in this file.
 */
#include "main/kora/net/vehicle_data_manager.h"

#include <ctime>
#include <memory>
#include <string_view>

#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/net/zuna_frame.h"
#include "main/kora/net/zuna_json.h"
#include "main/kora/net/zuna_socket.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/warning/notify_manager.h"

namespace {

// Error code bits that say a signal source failed.
constexpr int kSpeedSourceFailed = 8;
// With a nonzero speed signal setting, bit 8 withholds the speed; otherwise bit 16 withholds all
// vehicle signals.
constexpr int kVehicleSignalsFailed = 16;

struct JsonPut {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonHolder = std::unique_ptr<json_object, JsonPut>;

void AddInt(json_object* object, const char* key, int value) {
  json_object_object_add(object, key, json_object_new_int(value));
}

}  // namespace

VehicleDataManager::VehicleDataManager() : VehicleDataManager(Clock::System(), Links{}) {}

// mClock is kept by reference, so the given Clock must outlive the manager.
VehicleDataManager::VehicleDataManager(const Clock& clock, Links links)
    : ZunaServer({links.port, std::move(links.ethernetUp), std::move(links.device)}),
      mClock(clock),
      mVibrate(std::move(links.vibrate)) {
  OnCreate();
}

VehicleDataManager::~VehicleDataManager() {
  ThreadStop();
  StopUntilExit();
  DisConnect(false);
}

int VehicleDataManager::OnCreate() {
  SetClassname("ZUNAVehicleMTh");
  return 0;
}

// The client socket is shut down before its handle is dropped. Clearing mTimeSent makes the next
// connection receive the time again.
void VehicleDataManager::DisConnect(bool keepListening) {
  DeviceDebug::Print(DeviceDebug::Yellow, "Disconnect !! %s\n", "");
  if (const ZunaSocket client = Socket()) SockShutdown(client->get());
  setSocket(nullptr);
  mTimeSent = false;
  ZunaServer::DisConnect(keepListening);
}

// A new client starts with no misses counted.
void VehicleDataManager::OnAccepted(UniqueFd client) {
  mMisses = 0;
  setSocket(std::make_shared<UniqueFd>(std::move(client)));
  mConnected.store(true);
}

// An injected callback takes precedence; without one, nothing happens until NotifyManager exists.
void VehicleDataManager::Vibrate(KORA_NOTIFY_STATE state) {
  if (mVibrate) {
    mVibrate(state);
  } else if (NotifyManager* notify = NotifyManager::Peek()) {
    notify->VibratorOn(state);
  }
}

void VehicleDataManager::packet_parse_json(json_object* object) {
  if (!json_has(object, "zuna_evt") || !json_has(object, "zuna_vib")) return;
  const int event = json_get_int(object, "zuna_evt");
  const int vibrate = json_get_int(object, "zuna_vib");
  const int high = event & 0xF0;
  std::optional<KORA_NOTIFY_STATE> pattern;
  // Patterns are tried from bit 2 down to bit 0, and a bit counts when its vibrate bit is set or
  // any of bits 4 to 7 of the event is set. For example, event 0x12 with vibrate 0 gives
  // COMPANION_3. Event 0x20 gives COMPANION_1, while event 1 with vibrate 0 gives no pattern.
  if ((event & 4) && ((vibrate & 4) || high)) {
    pattern = KORA_NOTIFY_COMPANION_4;
  } else if ((event & 2) && ((vibrate & 2) || high)) {
    pattern = KORA_NOTIFY_COMPANION_3;
  } else if ((event & 1) && ((vibrate & 1) || high)) {
    pattern = KORA_NOTIFY_COMPANION_2;
  } else if ((event & 7) == 0 && high) {
    pattern = KORA_NOTIFY_COMPANION_1;
  }
  if (pattern) {
    DeviceDebug::Print(DeviceDebug::White, "zuna_evt %x zuna_vib %x\n", event, vibrate);
    Vibrate(*pattern);
  }
  if (SharedData* board = SharedManager::Board()) board->ZUNACalib.store(json_get_bool(object, "zuna_calib"));
}

json_object* VehicleDataManager::SendVehicleData() {
  json_object* answer = json_object_new_object();
  SharedData* board = SharedManager::Board();
  // Without the board's shared data the answer is an empty object, without even kora_error.
  if (board == nullptr) return answer;
  const int error = board->GetErrorCode();
  if (ConfigManager::Instance()->GetCalibConf()->Speed.Signal != 0) {
    if (!(error & kSpeedSourceFailed)) AddInt(answer, "sig_speed", static_cast<int>(board->GetSpeed()));
  } else if (!(error & kVehicleSignalsFailed)) {
    AddInt(answer, "sig_speed", static_cast<int>(board->GetSpeed()));
    AddInt(answer, "sig_rpm", static_cast<int>(board->GetRpm()));
    AddInt(answer, "sig_left", board->GetLeftTurnSignal() ? 1 : 0);
    AddInt(answer, "sig_right", board->GetRightTurnSignal() ? 1 : 0);
    AddInt(answer, "sig_brake", board->GetBrakeSignal() ? 1 : 0);
  }
  if (board->GpsValid.load()) {
    if (!mTimeSent) {
      const time_t now = std::chrono::system_clock::to_time_t(mClock.WallNow());
      struct tm utc {};
      gmtime_r(&now, &utc);
      // These are the raw gmtime_r values, so the year counts from 1900 and the month from 0.
      AddInt(answer, "time_year", utc.tm_year);
      AddInt(answer, "time_month", utc.tm_mon);
      AddInt(answer, "time_day", utc.tm_mday);
      AddInt(answer, "time_hour", utc.tm_hour);
      AddInt(answer, "time_min", utc.tm_min);
      AddInt(answer, "time_sec", utc.tm_sec);
      AddInt(answer, "time_dst", utc.tm_isdst);
      mTimeSent = true;
    }
    double latitude = 0;
    double longitude = 0;
    board->GetLaLongitude(latitude, longitude);
    json_object_object_add(answer, "gps_latitude", json_object_new_double(latitude));
    json_object_object_add(answer, "gps_longtitude", json_object_new_double(longitude));
  }
  AddInt(answer, "kora_error", error);
  return answer;
}

std::string VehicleDataManager::OnReceived(const uint8_t* bytes, size_t size) {
  std::string_view text;
  // A receive that fails to unframe or parse gets no answer and does not reset mMisses; it is not
  // counted as a miss either.
  if (!ZunaFrame::ParseLogged(bytes, size, &text)) return {};
  std::unique_ptr<json_tokener, void (*)(json_tokener*)> tokener(json_tokener_new(), json_tokener_free);
  JsonHolder object(tokener ? json_tokener_parse_ex(tokener.get(), text.data(), static_cast<int>(text.size()))
                            : nullptr);
  if (object == nullptr || json_tokener_get_error(tokener.get()) != json_tokener_success) {
    DeviceDebug::Print(DeviceDebug::Red, "json parsing error%s\n", "");
    return {};
  }
  packet_parse_json(object.get());
  mMisses = 0;

  const Clock::SteadyTime now = mClock.SteadyNow();
  // The first valid frame only starts the timer. With frames at 0, 30 and 60 ms, the first sets
  // the mark and the second is under 50 ms. The third is answered and moves the mark to 60.
  if (!mLastAnswer) {
    mLastAnswer = now;
    return {};
  }
  if (now - *mLastAnswer < kAnswerGap) return {};
  JsonHolder answer(SendVehicleData());
  mLastAnswer = now;
  return ZunaFrame::Build(json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PLAIN));
}

void VehicleDataManager::ServeClient() {
  const ZunaSocket client = Socket();
  if (client == nullptr) return;
  uint8_t buffer[kZunaRecvMax] = {};
  const int got = RecvTimeout(client->get(), buffer, 500);
  if (got <= 0) {
    // Only receives that return nothing count as misses. If each of them waits its full 500 ms,
    // the 31 misses take about 15.5 s before the client is dropped. The server then keeps
    // listening for a new client.
    if (++mMisses >= kMissLimit) {
      DeviceDebug::Print(DeviceDebug::Yellow, "DisConnect %d\n", mMisses);
      DisConnect(true);
      mMisses = 0;
    }
    return;
  }
  const std::string answer = OnReceived(buffer, static_cast<size_t>(got));
  if (!answer.empty()) SendTimeout(client->get(), answer.data(), static_cast<int>(answer.size()), 500);
}
