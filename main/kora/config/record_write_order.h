// RecordWriteOrder: keeps the flash writes of one record kind in the order
// their texts were built, while the texts are written outside the lock
// under which they were built (so that readers of the settings are not held
// up by a flash write). A text takes a ticket under the owner's lock, when
// it is built from the live record; Write then writes it unless a text with
// a later ticket is already on flash: that one was built from the live
// record later and holds every change this one holds. Writes never overlap.
#ifndef MAIN_KORA_CONFIG_RECORD_WRITE_ORDER_H_
#define MAIN_KORA_CONFIG_RECORD_WRITE_ORDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "main/kora/base/c11_mutex.h"

class RecordWriteOrder {
 public:
  explicit RecordWriteOrder(const char* name) : mWriteMutex(name) {}

  RecordWriteOrder(const RecordWriteOrder&) = delete;
  RecordWriteOrder& operator=(const RecordWriteOrder&) = delete;

  // Under the owner's lock, once the text is built: its place in the order.
  uint64_t Ticket() { return mIssued.fetch_add(1) + 1; }
  // Outside the owner's lock: runs `write` for the text of `ticket` unless a
  // later one was written; the result of the write that stands on flash
  // for this text.
  bool Write(uint64_t ticket, const std::function<bool()>& write);

 private:
  std::atomic<uint64_t> mIssued{0};
  C11Mutex<std::mutex> mWriteMutex;
  uint64_t mWritten = 0;     // under mWriteMutex
  bool mWrittenOk = false;   // under mWriteMutex
};

#endif  // MAIN_KORA_CONFIG_RECORD_WRITE_ORDER_H_
