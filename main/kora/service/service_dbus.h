// The service thread's two D-Bus methods for the live media server: "read"
// (kora7.method.get) answers the live-stream settings as "key%value\n"
// lines, "action" (kora7.method.action) switches the recorder's live
// sub-stream on and off. They run on the D-Bus receive thread. The reply of
// "read" carries the stream address with its credentials: it is never
// logged, and the bus policy (dbus/kora7.conf) admits only root callers.
#ifndef MAIN_KORA_SERVICE_DBUS_H_
#define MAIN_KORA_SERVICE_DBUS_H_

#include <string>

// "get_video_live..." (first 14 characters) or "get_video..." (first 9):
// the settings lines; anything else "get_unknown". Only a live request reads
// and clears the board's use-bridge flag.
std::string DbusGetMethod(const std::string& request);

// "action_play1..." / "action_stop1..." (first 12 characters): the live
// sub-stream on (recorder message 7) / off (8, and in capture mode the
// capture result 0 for the web client), "resp_play1" / "resp_stop1";
// anything else "action_unknown".
std::string DbusActionMethod(const std::string& request);

#endif  // MAIN_KORA_SERVICE_DBUS_H_
