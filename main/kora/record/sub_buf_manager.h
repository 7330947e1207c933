// The sub-stream feeder of the live stream and the event clips: for now only
// its frame intakes. A display picture is copied into the live or clip ring
// once the recording path makes the rings; until then every frame is
// ignored.
#ifndef MAIN_KORA_SUB_BUF_MANAGER_H_
#define MAIN_KORA_SUB_BUF_MANAGER_H_

#include "main/kora/base/singleton.h"

class SubBufManager : public Singleton<SubBufManager> {
 public:
  SubBufManager() = default;
  virtual ~SubBufManager();

  // frame: a V4L2BUF_t* of a 720x480 display picture (vir_y, tv_sec and
  // tv_usec are read). No sub-stream ring exists yet: does nothing.
  void SetSubFrame(void* frame);
  // The same for the event-clip ring. No ring exists yet: does nothing.
  void SetVclipSubFrame(void* frame);
};

#endif  // MAIN_KORA_SUB_BUF_MANAGER_H_
