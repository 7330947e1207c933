// The local time zone the C library converts with. On the box
// /etc/localtime links to /tmp/localtime, which the device points at a zone
// file (SetTimezone), and tzset() notices the changed file by itself. The
// simulated board and the tests cannot change the host's /etc/localtime:
// there TZ names the root's /tmp/localtime instead, and glibc's tzset()
// reads a zone file again only when the text of TZ changed, so a zone
// chosen while the device runs would never be taken.
#ifndef PLATFORM_LOCAL_ZONE_H_
#define PLATFORM_LOCAL_ZONE_H_

class LocalZone {
 public:
  // Makes the zone that "/tmp/localtime" (under the root) now names the
  // local time of the process: tzset(), after which localtime_r and mktime
  // use the new zone.
  //
  // Where TZ names that link, TZ is first handed the same link under a
  // second spelling ("<dir>/./localtime") for one tzset() and then its own
  // text again: both spellings name the link, so a thread converting a time
  // meanwhile gets the old zone or the new one, never a third.
  static void Reload();
};

#endif  // PLATFORM_LOCAL_ZONE_H_
