// The process library of the network: the DHCP client of an interface (and,
// added by the Wi-Fi work, the wpa_cli functions), run through the command
// runner.
//
// Each interface's client keeps its process id in "/tmp/udhcpc.<if>.pid"
// (under the root): stopping and asking act on that interface's client
// only, and a process id counts only while /proc shows a udhcpc under it.
#ifndef MAIN_KORA_NET_NET_PROCESS_H_
#define MAIN_KORA_NET_NET_PROCESS_H_

#include <chrono>
#include <string>

#include "main/kora/base/clock.h"

constexpr std::chrono::seconds kUdhcpcTimeout{60};

// Asks for a lease on `ifname` ("udhcpc -n -p <pid file> -i <if>", gives up
// when no server answers). 2 when the client reported a lease ("adding
// dns"), 1 when it ended without one, -1 when the command could not run.
int start_udhcpc(const char* ifname);
// Ends `ifname`'s client when one runs.
void stop_udhcpc(const char* ifname);
// True when `ifname`'s client runs.
bool is_start_udhcpc(const char* ifname);
// The device path of `ifname`'s pid file.
std::string udhcpc_pid_file(const char* ifname);

// The Wi-Fi dongle's type, kept for the tool directory of the wpa_cli
// functions (0 none, 1..4 the known chips).
void dongType(int type);
int dong_type();

// The dongle's tool directory (a device path): "/usr/sbin/8821cu_8188fu/"
// for types 3 and 4, else "/usr/sbin/8188eu_8188cu/".
std::string wifi_tool_dir();

// wpa_supplicant through its control client wpa_cli (in the tool
// directory; the control path under the root). The "ok" results: 2 when
// wpa_cli printed "OK", 1 for "FAIL", 0 for anything else, -1 when it
// printed nothing or could not run. Texts from outside (network names,
// keys) are passed as one quoted argument each; no command holding a key
// is logged.
int remove_network(const char* ifname, int id);
int ap_scan(const char* ifname, int mode);
int select_network(const char* ifname, int id);
int set_network_ssid(const char* ifname, int id, const std::string& ssid);
// An empty key configures an open network (key_mgmt NONE).
int set_network_psk(const char* ifname, int id, const std::string& key);
// The new network's id, or -1.
int add_network(const char* ifname);
// Asks wpa_supplicant to scan and looks for `ssid` in its results (3 s
// after the scan, then up to two readings 1 s apart, on `clock`): 0 found,
// -2 when the scan was refused, -4 when the network is not seen.
int scanning_ap(const std::string& ssid, const Clock& clock = Clock::System());

// wpa_supplicant of the dongle's tool directory on `ifname` in the
// background, its configuration "wpa.conf" there ("wpa_supplicant.conf"
// for ra0).
void start_wpa_supplicant(const char* ifname);
// Ends the running wpa_supplicant (found by its program name), if any.
void stop_wpa_supplicant();
// True while a wpa_supplicant runs.
bool is_start_wpa_supplicant();

#endif  // MAIN_KORA_NET_NET_PROCESS_H_
