/*
 * Write runs a text's write unless a later ticket was already written. A stale ticket gets back
 * the last written result.
 */
#include "main/kora/config/record_write_order.h"

bool RecordWriteOrder::Write(uint64_t ticket, const std::function<bool()>& write) {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  if (ticket < mWritten) return mWrittenOk;
  mWrittenOk = write();
  mWritten = ticket;
  return mWrittenOk;
}
