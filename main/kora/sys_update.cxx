/*
 * Both entries log the updater's absence once through mAbsenceLogged, and CheckUpdateFile returns
 * 0, so no update is ever pending.
 */
#include "main/kora/sys_update.h"

#include "main/kora/absent_neighbour.h"

int SysUpdate::CheckUpdateFile(bool /*sd*/) {
  LogAbsentNeighbour(mAbsenceLogged, "sys_update", "firmware update check");
  return 0;
}

void SysUpdate::UpdateProcess() { LogAbsentNeighbour(mAbsenceLogged, "sys_update", "firmware update"); }
