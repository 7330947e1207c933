// DataManager: the web command server of the calibration front end. Here
// only the camera box height type that a web client sets (0 until set) and
// that the monitoring reads; the server itself is built on top of this
// class.
#ifndef MAIN_KORA_DATA_MANAGER_H_
#define MAIN_KORA_DATA_MANAGER_H_

#include <atomic>

#include "main/kora/singleton.h"

class DataManager : public Singleton<DataManager> {
 public:
  DataManager() = default;
  virtual ~DataManager() = default;

  // 0, 1 or 2; 0 until a web client set it.
  int OuterBoxType() const { return mOuterBoxType.load(); }
  void SetOuterBoxType(int type) { mOuterBoxType.store(type); }

 private:
  std::atomic<int> mOuterBoxType{0};
};

#endif  // MAIN_KORA_DATA_MANAGER_H_
