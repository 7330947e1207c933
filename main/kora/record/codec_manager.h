// The recorder's encoder: for now only its frame intake. A camera frame is
// copied into the channel's input ring once the recording path makes the
// rings; until then every frame is ignored.
#ifndef MAIN_KORA_CODEC_MANAGER_H_
#define MAIN_KORA_CODEC_MANAGER_H_

#include "main/kora/base/singleton.h"

class CodecManager : public Singleton<CodecManager> {
 public:
  CodecManager() = default;
  virtual ~CodecManager();

  // frame: a V4L2BUF_t*; channel 0 the driver camera, 1 the in-cabin camera.
  // Keeps no pointer to the frame. No input ring exists yet: does nothing.
  void SetFrame(void* frame, int channel);
};

#endif  // MAIN_KORA_CODEC_MANAGER_H_
