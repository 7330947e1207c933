/*
 * Fetches the live stream's settings from kora7 over D-Bus, splits the reply into key/value pairs
 * and checks the port and frame rate. Only then are the values copied into the process-wide
 * globals; CallKora7Action sends play and stop through the same service.
 */
#include "vistra/media_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

std::string suffix;
std::string suffix_fps;
std::string port;
CDBus dbus;

namespace {

// A whole decimal number within [low, high]; false for anything else.
bool ParseNumber(const std::string& text, long low, long high, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  // strtol skips leading blanks, so " 25" passes; trailing text, an overflow (errno ERANGE) or a
  // number outside the bounds fails and leaves value untouched.
  if (errno != 0 || end == text.c_str() || *end != '\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

std::string ValueOf(const std::map<std::string, std::string>& config, const char* key) {
  const auto found = config.find(key);
  return found == config.end() ? std::string() : found->second;
}

}  // namespace

std::map<std::string, std::string> SplitConfig(const std::string& reply) {
  std::map<std::string, std::string> config;
  size_t begin = 0;
  while (begin < reply.size()) {
    size_t end = reply.find('\n', begin);
    if (end == std::string::npos) end = reply.size();
    // For "portr%554\r\nuri%cam\n" the map is {portr: 554, uri: cam}; a blank line has no key
    // before its end and is skipped.
    size_t keyStart = reply.find_first_not_of(" \t\r", begin);
    if (keyStart != std::string::npos && keyStart < end) {
      const size_t separator = reply.find('%', keyStart);
      if (separator != std::string::npos && separator < end) {
        std::string value = reply.substr(separator + 1, end - separator - 1);
        // Only the value loses a trailing carriage return; blanks between the key and the '%' stay
        // part of the key.
        if (!value.empty() && value.back() == '\r') value.pop_back();
        config.emplace(reply.substr(keyStart, separator - keyStart), value);
      }
    }
    begin = end + 1;
  }
  return config;
}

bool CheckLiveSettings(const std::map<std::string, std::string>& config, LiveSettings& settings,
                       std::string& error) {
  // The port is checked first, so when both settings are unusable only the port is named.
  const std::string portText = ValueOf(config, "portr");
  if (!ParseNumber(portText, 1, 65535, settings.port)) {
    error = "no usable RTSP port (portr \"" + portText + "\")";
    return false;
  }
  const std::string fpsText = ValueOf(config, "urifps");
  if (!ParseNumber(fpsText, 1, 1000, settings.fps)) {
    error = "no usable frame rate (urifps \"" + fpsText + "\")";
    return false;
  }
  // A missing uri gives an empty stream name, not an error.
  settings.suffix = ValueOf(config, "uri");
  return true;
}

bool LoadDbusConf(LiveSettings& settings, std::string& error) {
  std::string reply;
  if (!CDBus::SendMethodWithReply("get_video_live", reply, kKora7Service, kKora7Object, "kora7.method.get",
                                  "read")) {
    error = "kora7 did not answer \"get_video_live\" (" + reply + ")";
    return false;
  }
  const std::map<std::string, std::string> config = SplitConfig(reply);
  if (!CheckLiveSettings(config, settings, error)) return false;
  // The globals keep kora7's text rather than the parsed numbers, and change only once every check
  // has passed.
  suffix = settings.suffix;
  suffix_fps = ValueOf(config, "urifps");
  port = ValueOf(config, "portr");
  return true;
}

void CallKora7Action(const char* action) {
  std::string reply;
  // The reply is printed whether or not the call succeeded.
  CDBus::SendMethodWithReply(action, reply, kKora7Service, kKora7Object, "kora7.method.action", "action");
  std::printf("[MEDIA SERVER] Method Reply : %s\n", reply.c_str());
}
