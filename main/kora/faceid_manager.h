// FaceIDManager: the store of the registered drivers' face IDs. Here only
// what the monitoring bridge uses: the dump handed to the algorithm and the
// flag that the algorithm asked for it. The store itself (list, flash,
// files) is built on top of this class; until then it holds no driver.
#ifndef MAIN_KORA_FACEID_MANAGER_H_
#define MAIN_KORA_FACEID_MANAGER_H_

#include <atomic>
#include <cstdint>

#include "main/kora/singleton.h"

class FaceIDManager : public Singleton<FaceIDManager> {
 public:
  static constexpr int kMaxFaces = 200;
  // Size of every dump buffer.
  static constexpr int kDumpBufferSize = 4194304;

  FaceIDManager() = default;
  virtual ~FaceIDManager() = default;

  // Writes the list as a dump into `buffer` (kDumpBufferSize bytes): both
  // header words the count, then the entries (4228 bytes each when `wide`,
  // for the algorithm; 4116 otherwise). Returns the dump length; 0, with
  // nothing written, for an empty list.
  int FaceID2Dump(uint8_t* buffer, bool wide);

  int GetFaceIDSize() const { return 0; }

  // Set when the algorithm has asked for (and received) the face IDs.
  void SetRequestFlag(uint8_t flag) { mRequestFlag.store(flag); }
  uint8_t GetRequestFlag() const { return mRequestFlag.load(); }

 private:
  std::atomic<uint8_t> mRequestFlag{0};
};

#endif  // MAIN_KORA_FACEID_MANAGER_H_
