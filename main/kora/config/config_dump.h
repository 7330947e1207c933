// The settings dump printed once at start-up: a banner, a grid of 92
// numeric features (three per line, straight to standard output), a banner
// and the network and stream settings one per line, then the serial number.
// Banners and the serial line go through the log call. Secrets are masked:
// the RTSP URI's password and a set FTP password show as "****".
#ifndef MAIN_KORA_CONFIG_DUMP_H_
#define MAIN_KORA_CONFIG_DUMP_H_

#include <string>

#include "main/kora/config/calib_conf.h"

class ConfigDump {
 public:
  // Values ConfigManager derives from the settings.
  struct Derived {
    int detectSpeed;
    int yawLeft;
    int yawRight;
    int pitchUp;
    int pitchDown;
    int rollMin;
    int rollMax;
  };

  static void Print(const calib_conf& record, const Derived& derived, const std::string& serial);

  // "****" in place of the URI password (MaskUriPassword, shared with vistra).
  static std::string MaskPassword(const std::string& uri);
};

#endif  // MAIN_KORA_CONFIG_DUMP_H_
