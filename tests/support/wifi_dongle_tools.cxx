/*
 * Install writes, into both tool folders of a test root, executable shell scripts that exec the
 * same-named tool found on PATH, plus a wpa.conf, and marks /tmp, /sys/module and the USB device
 * list. Running counts matching processes by scanning /proc.
 */
#include "tests/support/wifi_dongle_tools.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/test_root.h"

namespace {

constexpr const char* kToolFolders[] = {"/usr/sbin/8188eu_8188cu/", "/usr/sbin/8821cu_8188fu/"};
constexpr const char* kTools[] = {"hostapd", "hostapd_cli", "udhcpd", "wpa_supplicant", "wpa_cli"};

}  // namespace

bool WifiDongleTools::Install(const TestRoot& root, const std::string& usbDevices) {
  for (const char* folder : kToolFolders) {
    for (const char* tool : kTools) {
      const std::string path = std::string(folder) + tool;
      root.WriteFile(path, std::string("#!/bin/sh\nexec ") + tool + " \"$@\"\n");
      if (chmod(root.Path(path).c_str(), 0755) != 0) return false;
    }
    root.WriteFile(std::string(folder) + "wpa.conf", "ctrl_interface=/var/run/wpa_supplicant\n");
  }
  // Empty .keep files are written only so that WriteFile creates these folders.
  root.WriteFile("/tmp/.keep", "");
  root.WriteFile("/sys/module/.keep", "");
  root.WriteFile("/.board/usb-devices", usbDevices);
  return true;
}

int WifiDongleTools::Running(const std::string& name, const std::string& argument) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = readdir(proc)) {
    // Only entries starting with a digit are process folders.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream cmdline(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string program;
    // cmdline is NUL-separated; only the first word's part after its last '/' is compared, so
    // "/usr/sbin/hostapd" and "hostapd" both match "hostapd" (npos + 1 wraps to 0).
    if (!std::getline(cmdline, program, '\0') || program.substr(program.find_last_of('/') + 1) != name) continue;
    bool holds = argument.empty();
    for (std::string word; !holds && std::getline(cmdline, word, '\0');) holds = word == argument;
    if (holds) ++count;
  }
  closedir(proc);
  return count;
}
