// FaceIDManager: the store of the registered drivers' face IDs. Here the
// list in memory with the operations the service thread uses, the dump
// handed to the algorithm and the flag that the algorithm asked for it. The
// flash copy, the files and the conversion of the older store are built on
// top of this class; until then the list starts empty at every start.
//
// The list operations take the store lock, waiting at most 2 s; without it
// they print "lock fail:" and leave the list alone.
#ifndef MAIN_KORA_FACEID_MANAGER_H_
#define MAIN_KORA_FACEID_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "main/kora/c11_mutex.h"
#include "main/kora/data_face_id.h"
#include "main/kora/singleton.h"

class FaceIDManager : public Singleton<FaceIDManager> {
 public:
  static constexpr int kMaxFaces = 200;
  // Size of every dump buffer.
  static constexpr int kDumpBufferSize = 4194304;

  static constexpr std::chrono::milliseconds kLockWait{2000};

  FaceIDManager();
  virtual ~FaceIDManager() = default;

  FaceIDManager(const FaceIDManager&) = delete;
  FaceIDManager& operator=(const FaceIDManager&) = delete;

  // Writes the list as a dump into `buffer` (kDumpBufferSize bytes): both
  // header words the count, then the entries (4228 bytes each when `wide`,
  // for the algorithm; 4116 otherwise). Returns the dump length; 0, with
  // nothing written, for an empty list.
  int FaceID2Dump(uint8_t* buffer, bool wide);

  // The number of drivers (0 without the lock).
  int GetFaceIDSize();
  // Copies the driver at the 1-based `position`; 0 or a position above the
  // count prints "wrong face id position" and gives false.
  bool GetFaceID(int position, _DataFaceID& out);
  // Appends a copy whose index is the count before. An empty name prints
  // "AddFaceID name empty" and becomes the first of "1 driver" .. "200
  // driver" that no driver bears (none free: false, nothing added). There
  // is no count check: callers delete the oldest first at 200.
  bool AddFaceID(const _DataFaceID& record);
  // Removes the oldest driver, if any.
  void DeleteFirstAddedFaceID();

  // Set when the algorithm has asked for (and received) the face IDs.
  void SetRequestFlag(uint8_t flag) { mRequestFlag.store(flag); }
  uint8_t GetRequestFlag() const { return mRequestFlag.load(); }

 private:
  using StoreLock = C11Mutex<std::recursive_timed_mutex>;

  // A lock on the store after up to kLockWait; not owning (with the line
  // printed) after a time-out.
  std::unique_lock<StoreLock> LockStore();
  bool HasName(const char* name) const;

  std::vector<_DataFaceID> mFaces;  // mStoreLock; position 1 is the oldest
  StoreLock mStoreLock;
  std::atomic<uint8_t> mRequestFlag{0};
};

#endif  // MAIN_KORA_FACEID_MANAGER_H_
