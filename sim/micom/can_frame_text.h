// The text form of a CAN frame as can-utils write it, for the bus stand-in's
// canbus tool: "123#DEADBEEF" (three hex digits: a standard identifier;
// eight: an extended one), up to eight data bytes, '.' between bytes
// allowed; and candump's line "  can0  123   [4]  DE AD BE EF".
#ifndef SIM_MICOM_CAN_FRAME_TEXT_H_
#define SIM_MICOM_CAN_FRAME_TEXT_H_

#include <linux/can.h>

#include <string>

namespace can_frame_text {

// False (and why) for anything but such a text.
bool Parse(const std::string& text, can_frame* frame, std::string* error);
std::string Dump(const std::string& interface, const canfd_frame& frame);

}  // namespace can_frame_text

#endif  // SIM_MICOM_CAN_FRAME_TEXT_H_
