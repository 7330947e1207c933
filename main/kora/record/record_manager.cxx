#include "main/kora/record/record_manager.h"

#include "main/kora/absent_neighbour.h"

int RecordManager::Send(__record_msgid_type /*id*/, void* /*p1*/, void* /*p2*/, void* /*p3*/, void* /*p4*/) {
  LogAbsentNeighbour(mAbsenceLogged, "record_manager", "recorder messages");
  return 0;
}
