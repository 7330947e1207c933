// Small runtime functions: the time zone, setting the clock, finding and
// stopping processes by name, and reading a small sysfs value.
#ifndef MAIN_KORA_TOOLS_H_
#define MAIN_KORA_TOOLS_H_

#include <cstddef>
#include <ctime>
#include <string>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_string.h"

// Makes `zone` ("Europe/Berlin") the local time: "/tmp/localtime" (under the
// root) becomes a link to /usr/share/zoneinfo/<zone>, replacing whatever was
// there (also a dangling link or a plain file), and the process takes the
// new zone at once (LocalZone::Reload: tzset()), so a local time converted
// right after it (a manual time given with the zone) is read in it. The
// text comes from outside (web, interlock, fleet, profile import): only
// components of letters, digits, '_', '+' and '-' joined by '/', under 32
// characters, are taken; anything else is logged and the link kept. The
// empty text links to the zone folder itself, as the box always did. Never
// fails outwards.
void SetTimezone(const char* zone);
// The same with the "Timezone" text of the settings (ConfigManager).
void SetTimezone();

// The one clock setter of every receiver that carries a time (GPS, SNTP,
// the fleet peers): sets the system clock to `utc` (whole seconds) with
// "date -u YYYY.MM.DD-hh:mm:ss" and then the real-time clock with
// `rtcCommand` (null: none), both through the command runner; on the
// serial micro-controller path the serial sender's timer is re-based
// afterwards. A calendar that is no real time (month 12, 31 February,
// hour 25 ...: timegm does not give it back unchanged), or whose year has
// not four digits, sets nothing (logged). True when date reported success.
bool SetClockFromUtc(const std::tm& utc, const char* rtcCommand = "hwclock -wu");

// The id of the first process (in /proc order) whose program path (argv[0])
// contains `name`; -1 when there is none, when /proc cannot be read, or for
// an empty name. The process list is the kernel's /proc of the PID
// namespace the program runs in.
int DC_GetPidByName(const DeviceString& name);

// Asks the first process found by DC_GetPidByName to terminate ("kill -15"
// through the command runner) and checks every 50 ms, repeating the
// request, up to 20 times. 1 when it is gone, 0 when none was found or it
// outlived the wait. `clock` paces the waits.
int DC_KillByName(const DeviceString& name, const Clock& clock = Clock::System());

// The first line of a small sysfs file (a device path, under the root),
// without its line end, at most kSysfsValueSize - 1 bytes. False, `text`
// empty, when the file cannot be read.
constexpr size_t kSysfsValueSize = 64;
bool ReadSysfs(const char* devicePath, std::string* text);

#endif  // MAIN_KORA_TOOLS_H_
