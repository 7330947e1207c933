// The USB Wi-Fi dongle's tools in a test's root, as a board with the dongle
// holds them: in both tool folders scripts that hand over to the
// simulated executor's tools of those names, wpa_supplicant's configuration
// beside them, /sys/module, and the dongle in .board/usb-devices.
#ifndef TESTS_SUPPORT_WIFI_DONGLE_TOOLS_H_
#define TESTS_SUPPORT_WIFI_DONGLE_TOOLS_H_

#include <string>

class TestRoot;

class WifiDongleTools {
 public:
  // False when a script could not be made executable.
  static bool Install(const TestRoot& root, const std::string& usbDevices = "0bda:8179 Realtek RTL8188EUS\n");
  // Processes of this test's PID namespace whose program is `name`, with
  // `argument` among their words when one is given.
  static int Running(const std::string& name, const std::string& argument = "");
};

#endif  // TESTS_SUPPORT_WIFI_DONGLE_TOOLS_H_
