/*
 * Keeps the drivers' face ID list in memory behind a recursive timed store lock. Each list
 * operation first takes the lock through LockStore, which waits at most kLockWait and prints a
 * line on time-out, and it leaves the list alone without the lock. Callers see 1-based positions
 * with the oldest driver first, while AddFaceID stamps each new record's index with its 0-based
 * slot at the time it is added.
 */
#include "main/kora/faceid_manager.h"

#include <cstdio>
#include <cstring>

#include "main/kora/text_copy.h"

namespace {

// Flushes right after printing, so the line shows at once even when stdout is buffered.
void PrintLine(const char* format, const char* text) {
  std::printf(format, text);
  std::fflush(stdout);
}

}  // namespace

FaceIDManager::FaceIDManager() : mStoreLock("") {}

int FaceIDManager::FaceID2Dump(uint8_t* /*buffer*/, bool /*wide*/) {
  // The dump is built with the flash copy of the store: an empty dump,
  // nothing written.
  return 0;
}

std::unique_lock<FaceIDManager::StoreLock> FaceIDManager::LockStore() {
  // Deferring the lock lets the wait be bounded: try_lock_for gives up after kLockWait, and every
  // caller checks owns_lock before touching the list.
  std::unique_lock<StoreLock> lock(mStoreLock, std::defer_lock);
  if (!lock.try_lock_for(kLockWait)) PrintLine("lock fail:%s\n", mStoreLock.GetName().c_str());
  return lock;
}

int FaceIDManager::GetFaceIDSize() {
  auto lock = LockStore();
  if (!lock.owns_lock()) return 0;
  return static_cast<int>(mFaces.size());
}

bool FaceIDManager::GetFaceID(int position, _DataFaceID& out) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  // Example: with 3 drivers, positions 1..3 map to slots 0..2, and 0 or 4 are refused.
  if (position < 1 || position > static_cast<int>(mFaces.size())) {
    std::puts("wrong face id position");
    std::fflush(stdout);
    return false;
  }
  out = mFaces[static_cast<size_t>(position - 1)];
  return true;
}

bool FaceIDManager::HasName(const char* name) const {
  for (const _DataFaceID& face : mFaces) {
    // Compares at most the field's bytes, so a name that fills its field without a terminator is
    // still matched.
    if (strncmp(face.name, name, sizeof(face.name)) == 0) return true;
  }
  return false;
}

bool FaceIDManager::AddFaceID(const _DataFaceID& record) {
  auto lock = LockStore();
  if (!lock.owns_lock()) return false;
  mFaces.push_back(record);
  _DataFaceID& added = mFaces.back();
  // The index is the slot the record takes: with 5 drivers before, the new one gets index 5.
  added.index = static_cast<uint16_t>(mFaces.size() - 1);
  if (added.name[0] == '\0') {
    std::puts("AddFaceID name empty");
    bool named = false;
    // Tries "1 driver", "2 driver" and so on, and takes the first that no driver bears; the new
    // record's own empty name never matches these.
    for (int number = 1; number <= kMaxFaces && !named; ++number) {
      char name[sizeof(added.name)];
      std::snprintf(name, sizeof(name), "%d driver", number);
      if (HasName(name)) continue;
      // Zeroing first leaves none of the caller's bytes after the generated name.
      std::memset(added.name, 0, sizeof(added.name));
      CopyText(added.name, name);
      named = true;
    }
    if (!named) {
      // With all 200 names taken, the record just pushed is taken back, so the list stays as it
      // was.
      mFaces.pop_back();
      std::fflush(stdout);
      return false;
    }
  } else {
    // A record's name may fill its field: printed bounded.
    char name[sizeof(added.name) + 1];
    CopyField(name, sizeof(name), added.name, sizeof(added.name));
    std::printf("AddFaceID name :%s\n", name);
  }
  std::fflush(stdout);
  return true;
}

void FaceIDManager::DeleteFirstAddedFaceID() {
  auto lock = LockStore();
  // An empty list or a missing lock leaves nothing to erase; begin() is the oldest driver.
  if (!lock.owns_lock() || mFaces.empty()) return;
  mFaces.erase(mFaces.begin());
}
