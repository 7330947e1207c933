/*
 * Answers the live media server's two D-Bus requests by matching request prefixes. DbusGetMethod
 * builds a "key%value\n" reply from the calibration settings, the shared board, the config's
 * serial string and the build version. DbusActionMethod sends the recorder a sub-stream on or off
 * message. Settings text fields go through FieldText, because a field that fills its array carries
 * no terminator.
 */
#include "main/kora/service/service_dbus.h"

#include <cstdio>
#include <cstring>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/version.h"

namespace {

constexpr char kGetVideo[] = "get_video";
constexpr char kGetVideoLive[] = "get_video_live";
constexpr char kPlay[] = "action_play1";
constexpr char kStop[] = "action_stop1";
constexpr size_t kActionLength = 12;

// ONVIF scope prefixes of the categories name, Profile and location.
constexpr char kScopeName[] = "onvif://www.onvif.org/name/";
constexpr char kScopeProfile[] = "onvif://www.onvif.org/Profile/";
constexpr char kScopeLocation[] = "onvif://www.onvif.org/location/";

constexpr char kBridgeNic[] = "br0";
constexpr char kHardwareId[] = "00000000";
constexpr int kPhoneFps = 15;
constexpr int kFullFps = 30;
// GetSerialFormatString's buffer.
constexpr size_t kSerialBufferSize = 32;

// Compares only the first `length` characters of `text` with `prefix`, so any trailing characters
// after the matched part are accepted.
bool StartsWith(const std::string& text, const char* prefix, size_t length) {
  return text.compare(0, length, prefix) == 0;
}

// A settings text field; one that fills its array has no terminator.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // One byte longer than the field, so a field that fills all N bytes still fits with its
  // terminator.
  char text[N + 1];
  CopyField(text, sizeof(text), field, N);
  return text;
}

void AddLine(std::string& reply, const char* key, const std::string& value) {
  reply += key;
  reply += '%';
  reply += value;
  reply += '\n';
}

void LogRequest(const std::string& request) {
  DeviceDebug::Print(DeviceDebug::White, "Listen Method : %s%s\n", request.c_str(), "");
}

SharedData* Board() { return Singleton<SharedManager>::Instance()->GetMemory(); }

}  // namespace

std::string DbusGetMethod(const std::string& request) {
  LogRequest(request);
  // The live test must come first: "get_video_live..." also starts with "get_video". For example,
  // "get_video_live1" sets live, while a plain "get_video" leaves it false.
  const bool live = StartsWith(request, kGetVideoLive, sizeof(kGetVideoLive) - 1);
  if (!live && !StartsWith(request, kGetVideo, sizeof(kGetVideo) - 1)) return "get_unknown";

  ConfigManager* config = ConfigManager::Instance();
  const calib_conf& conf = *config->GetCalibConf();
  SharedData* board = Board();

  // Only a live request takes (and clears) the bridge flag.
  const bool bridge = live && board != nullptr && board->UseBridge.exchange(false);
  // A live request uses the bridge interface when the link is enabled or the flag was just taken.
  // A non-live request always uses the configured stream NIC.
  const std::string nic = live && (conf.ZUNA_LINK.enable || bridge) ? kBridgeNic : FieldText(conf.VSTREAM.NIC);

  // Models that are not VSS always answer 15. A VSS model answers 15 with a phone connected or a
  // bridge in use, and 30 otherwise; for a non-live request, bridge is always false.
  int fps = kPhoneFps;
  if (config->IsVSS()) {
    const bool phone = board != nullptr && board->GetSmartPhoneConnected();
    fps = phone || bridge ? kPhoneFps : kFullFps;
    std::puts(fps == kPhoneFps ? "Call VISTRA 15 FPS" : "Call VISTRA 30 FPS");
    std::fflush(stdout);
  }

  // Zeroed so the "sid" line is empty rather than garbage if nothing is written.
  char serial[kSerialBufferSize] = {};
  config->GetSerialFormatString(serial);

  std::string reply;
  AddLine(reply, "nic", nic);
  AddLine(reply, "port", std::to_string(conf.VSTREAM.PORT));
  AddLine(reply, "portr", std::to_string(conf.VSTREAM.PORTR));
  AddLine(reply, "uri", FieldText(conf.VSTREAM.URI));
  AddLine(reply, "urifps", std::to_string(fps));
  AddLine(reply, "assm", FieldText(conf.VSTREAM.ASSM));
  AddLine(reply, "model", FieldText(conf.VSTREAM.MODEL));
  // Each scope value is its fixed prefix followed by the configured field text.
  AddLine(reply, "scope_nm", kScopeName + FieldText(conf.VSTREAM.SCOPE_NM));
  AddLine(reply, "scope_pf", kScopeProfile + FieldText(conf.VSTREAM.SCOPE_PF));
  AddLine(reply, "scope_lc", kScopeLocation + FieldText(conf.VSTREAM.SCOPE_LC));
  AddLine(reply, "ver", KORA_VERSION);
  AddLine(reply, "sid", serial);
  AddLine(reply, "hid", kHardwareId);
  return reply;
}

std::string DbusActionMethod(const std::string& request) {
  LogRequest(request);
  // Since 12 is the full length of both action names, any request that merely starts with
  // "action_play1" or "action_stop1" matches.
  if (StartsWith(request, kPlay, kActionLength)) {
    Neighbours::Get().RecordManagerSend(RECORD_MSG_SUBSTREAM_ON, nullptr, nullptr, nullptr, nullptr);
    return "resp_play1";
  }
  if (StartsWith(request, kStop, kActionLength)) {
    Neighbours::Get().RecordManagerSend(RECORD_MSG_SUBSTREAM_OFF, nullptr, nullptr, nullptr, nullptr);
    // In capture mode the web client waiting for the capture gets 0.
    SharedData* board = Board();
    // A missing board skips the capture result, and the stop reply is still sent.
    if (board != nullptr && board->GetOperationMode() == DSM_OPERATION_FACEID_CAPTURE) {
      Neighbours::Get().DataManagerSetCaptureResultOn(0);
    }
    return "resp_stop1";
  }
  return "action_unknown";
}
