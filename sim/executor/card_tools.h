// The simulated board's SD-card tools, as the executor plays them on the
// card stand-in (sim_card.h): mount and umount (a line more or less in the
// root's /proc/mounts; messages and exit status 32 as util-linux gives
// them; an ext2 image of the root, a NAND side or the file bound to
// /dev/loop0, is unpacked into its mount point and written back from it,
// ext2_image.h), the box's formatter dodaruz and its checker riduze (the
// layout record, the report /tmp/riduze.rpt and a first output line that
// says "failed" on an error).
#ifndef SIM_EXECUTOR_CARD_TOOLS_H_
#define SIM_EXECUTOR_CARD_TOOLS_H_

#include "sim/executor/simulated_tools.h"

int MountTool(const ToolCall& call);
int UmountTool(const ToolCall& call);
int DodaruzTool(const ToolCall& call);
int RiduzeTool(const ToolCall& call);

#endif  // SIM_EXECUTOR_CARD_TOOLS_H_
