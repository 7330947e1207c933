// DataManager: the web command server of the calibration front end. Here
// only the camera box height type that a web client sets (0 until set) and
// that the monitoring reads, and the entries the service thread calls
// (through Neighbours, the seam in neighbours.h) as they stand without a
// server; the server itself is built on top of this class.
#ifndef MAIN_KORA_DATA_MANAGER_H_
#define MAIN_KORA_DATA_MANAGER_H_

#include <atomic>
#include <cstdint>

#include "main/kora/base/singleton.h"

class DataManager : public Singleton<DataManager> {
 public:
  DataManager() = default;
  virtual ~DataManager() = default;

  // 0, 1 or 2; 0 until a web client set it.
  int OuterBoxType() const { return mOuterBoxType.load(); }
  void SetOuterBoxType(int type) { mOuterBoxType.store(type); }

  // 0 no calibration client, 1 one is active, 2 it timed out. Without the
  // server no client can be: 0 (said once in the log).
  uint32_t ElapsedTimeFromLastReq();
  // The face-capture result for the waiting web client. Without the server
  // nobody waits (said once in the log).
  void SetCaptureResultOn(unsigned result);

 private:
  std::atomic<int> mOuterBoxType{0};
  std::atomic<bool> mClientLogged{false};
  std::atomic<bool> mCaptureLogged{false};
};

#endif  // MAIN_KORA_DATA_MANAGER_H_
