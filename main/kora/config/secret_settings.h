// Keys and pass phrases the device needs, kept out of the program text:
// read from "/etc/kora7/secrets.ini" (under the path root) when the file
// sets them, else the built-in default of each. Values are never logged.
//
//   [vehicle_profile]
//   passphrase=...     the vehicle profile's pass phrase
//   [web]
//   peer_uid=...       the web front end's user id (beside root and kora7's own)
//   [web_login]
//   name=, password=   the technician's web account
//   model_name=, model_password=   the account of serial model 35
//   [wifi_ap]
//   passphrase=...     the Wi-Fi access point's WPA2 pass phrase
//   [wifi_station]
//   ssid=...           the network the Wi-Fi station joins
//   key=...            and its key
#ifndef MAIN_KORA_SECRET_SETTINGS_H_
#define MAIN_KORA_SECRET_SETTINGS_H_

#include <string>

class SecretSettings {
 public:
  static constexpr char kPath[] = "/etc/kora7/secrets.ini";

  // The pass phrase of encrypted vehicle profiles.
  static std::string VehicleProfilePassphrase();
  // The web front end's user id as written in the file; empty when unset.
  static std::string WebPeerUid();
  // The web account the front end offers (sub-command 23): the general one,
  // or with `model35` the one of serial model 35.
  static std::string WebLoginName(bool model35);
  static std::string WebLoginPassword(bool model35);
  // The Wi-Fi dongle's access point pass phrase.
  static std::string WifiApPassphrase();
  // The network the Wi-Fi dongle joins as a station, and its key.
  static std::string WifiStationSsid();
  static std::string WifiStationKey();

 private:
  // The value of `key` in `section`; an absent file, key or empty value
  // gives `builtIn`.
  static std::string Get(const char* section, const char* key, const char* builtIn);
};

#endif  // MAIN_KORA_SECRET_SETTINGS_H_
