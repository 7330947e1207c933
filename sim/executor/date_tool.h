// The simulated "date": prints the board's time (the host clock plus the
// recorded offset) in the board's zone (<root>/tmp/localtime), and records a
// set time ("-s TEXT", "--set=TEXT" or, as busybox, TEXT as the last
// argument) as the new offset through the host-effects seam. Options: -u (a
// time to set is UTC too), -R, +FORMAT.
#ifndef SIM_EXECUTOR_DATE_TOOL_H_
#define SIM_EXECUTOR_DATE_TOOL_H_

#include <ctime>
#include <optional>
#include <string>

#include "sim/executor/simulated_tools.h"

int DateTool(const ToolCall& call);

// A time as date sets it, read in the current local zone: "@SECONDS",
// "YYYY-MM-DD[ hh:mm[:ss]]" (also with 'T' or, busybox style, "YYYY.MM.DD-"),
// "hh:mm[:ss]" (today) or the all-digit MMDDhhmm[[CC]YY][.ss].
std::optional<time_t> ParseDateToSet(const std::string& text, time_t now);

#endif  // SIM_EXECUTOR_DATE_TOOL_H_
