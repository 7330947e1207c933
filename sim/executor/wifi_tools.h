// The USB Wi-Fi dongle's tools on the simulated board. The board has no
// dongle and no wireless driver: the tools answer from files the board's
// root holds, and the daemons stay in the background under their own name
// (so the device finds and ends them by name) without touching a radio.
// - "lsusb": one line per device listed in <root>/.board/usb-devices
//   ("VID:PID [name]" a line; none without the file).
// - "iwlist": <root>/.board/iwlist-scan when there, else a canned scan of
//   three networks (channels 1, 6, 11).
// - "insmod", "rmmod": add and remove <root>/sys/module/<name> for the
//   module file named, failing as the real tools do when it is (not) there.
// - "hostapd": checks its configuration file holds the access point's keys
//   in their order, copies it (pass phrase masked) to
//   <root>/.board/hostapd.conf, and with -B stays in the background.
// - "hostapd_cli": "OK" for wps_pbc; all_sta prints
//   <root>/.board/hostapd-stations.
// - "wpa_supplicant": needs a readable -c file; with -B stays in the
//   background.
// - "wpa_cli": fails like the real client while no wpa_supplicant runs;
//   add_network gives the next id, scan_results prints
//   <root>/.board/wpa-scan-results, a command named in
//   <root>/.board/wpa-cli-fail answers "FAIL", any other "OK".
// - "udhcpd": the host's busybox server on the configuration given.
#ifndef SIM_EXECUTOR_WIFI_TOOLS_H_
#define SIM_EXECUTOR_WIFI_TOOLS_H_

#include <string>
#include <vector>

#include "sim/executor/simulated_tools.h"

int LsusbTool(const ToolCall& call);
int IwlistTool(const ToolCall& call);
int InsmodTool(const ToolCall& call);
int RmmodTool(const ToolCall& call);
int HostapdTool(const ToolCall& call);
int HostapdCliTool(const ToolCall& call);
int WpaSupplicantTool(const ToolCall& call);
int WpaCliTool(const ToolCall& call);
int UdhcpdTool(const ToolCall& call);

// The lsusb line of one "VID:PID [name]" entry of the board's device list
// (device `number` on bus 1), or the empty text for a line that names no
// device.
std::string LsusbLine(const std::string& entry, int number);

// The first access-point key missing from, or out of order in, a hostapd
// configuration text ("" when all are there in order).
std::string MissingHostapdKey(const std::string& configuration);

#endif  // SIM_EXECUTOR_WIFI_TOOLS_H_
