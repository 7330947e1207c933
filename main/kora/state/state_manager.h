// Companion of the monitoring bridge. The cameras call IncreaseCamErrCnt
// before each retry of an interrupted device-control call; it keeps no
// count and has no effect.
#ifndef MAIN_KORA_STATE_MANAGER_H_
#define MAIN_KORA_STATE_MANAGER_H_

#include "main/kora/base/singleton.h"

class StateManager : public Singleton<StateManager> {
 public:
  StateManager() = default;
  virtual ~StateManager();

  void IncreaseCamErrCnt();
};

#endif  // MAIN_KORA_STATE_MANAGER_H_
