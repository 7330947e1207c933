// The simulated board's tools of the system update, as the executor plays
// them:
//  - fwupdate -w -<m|u|k|r|a|t> -i IMAGE: "writes" the image by copying it
//    to <root>/.board/firmware/<letter>.img (exit 1 for a missing image);
//  - mntdsm --set MASTER|SLAVE: the side that boots next, written with its
//    terminating zero at offset 0 of the root's /dev/mtd0, where the device
//    reads it at start;
//  - blkid and e2fsck: the host's tools, run only on regular files inside
//    the root (blkid without its cache file).
#ifndef SIM_EXECUTOR_UPDATE_TOOLS_H_
#define SIM_EXECUTOR_UPDATE_TOOLS_H_

#include "sim/executor/simulated_tools.h"

int FwupdateTool(const ToolCall& call);
int MntdsmTool(const ToolCall& call);
int BlkidTool(const ToolCall& call);
int E2fsckTool(const ToolCall& call);

#endif  // SIM_EXECUTOR_UPDATE_TOOLS_H_
