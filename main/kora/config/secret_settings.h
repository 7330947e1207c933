// Keys and pass phrases the device needs, kept out of the program text:
// read from "/etc/kora7/secrets.ini" (under the path root) when the file
// sets them, else the built-in default of each. Values are never logged.
//
//   [vehicle_profile]
//   passphrase=...     the vehicle profile's pass phrase
#ifndef MAIN_KORA_SECRET_SETTINGS_H_
#define MAIN_KORA_SECRET_SETTINGS_H_

#include <string>

class SecretSettings {
 public:
  static constexpr char kPath[] = "/etc/kora7/secrets.ini";

  // The pass phrase of encrypted vehicle profiles.
  static std::string VehicleProfilePassphrase();

 private:
  // The value of `key` in `section`; an absent file, key or empty value
  // gives `builtIn`.
  static std::string Get(const char* section, const char* key, const char* builtIn);
};

#endif  // MAIN_KORA_SECRET_SETTINGS_H_
