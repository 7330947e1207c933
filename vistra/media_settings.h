// vistra's settings, asked of kora7 over D-Bus at start-up ("get_video_live"
// on "kora7.method.get"/"read"): the stream name, the video frame rate and
// the RTSP port.
#ifndef VISTRA_MEDIA_SETTINGS_H_
#define VISTRA_MEDIA_SETTINGS_H_

#include <map>
#include <string>

#include "dbus/cdbus.h"

// The stream name ("uri"), frame rate ("urifps") and RTSP port ("portr").
extern std::string suffix;
extern std::string suffix_fps;
extern std::string port;
// The process's D-Bus wrapper.
extern CDBus dbus;

// kora7's service on the bus.
constexpr char kKora7Service[] = "kora7.method.servicemgr";
constexpr char kKora7Object[] = "/kora7/method/objservicemgr";

// Lines "key%value": the key up to the first '%' (leading blanks skipped),
// the value to the end of the line; the first value of a key is kept.
// Lines without '%' are skipped.
std::map<std::string, std::string> SplitConfig(const std::string& reply);

// The settings the server needs, checked: a port of 1 to 65535 and a frame
// rate above 0. `error` names what is missing or unusable.
struct LiveSettings {
  std::string suffix;
  int fps = 0;
  int port = 0;
};
bool CheckLiveSettings(const std::map<std::string, std::string>& config, LiveSettings& settings,
                       std::string& error);

// Asks kora7 for the settings and sets suffix, suffix_fps and port. False
// (with `error`) when kora7 does not answer or a setting is unusable.
bool LoadDbusConf(LiveSettings& settings, std::string& error);

// "action_play1"/"action_stop1" to kora7 ("kora7.method.action"/"action"):
// its reply is printed.
void CallKora7Action(const char* action);

#endif  // VISTRA_MEDIA_SETTINGS_H_
