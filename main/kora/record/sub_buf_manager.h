// The sub-stream feeder of the live stream and the event clips: for now only
// its entries. A display picture is copied into the live or clip ring once
// the sub-stream is built; until then every frame is ignored, the encoder
// and the live stream queues are not set up (said once), and the encode
// stage's frames for the live stream go nowhere.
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

  // The sub-stream's encoder and rings: not built yet (said once).
  void SubCodecInit();
  // Its thread: none yet; 0 as a started thread answers.
  int Start(int policy, int priority);
  // The live stream on or off: no queues to open or remove yet.
  void SetOnvifStream(bool on);
  // An encoded video unit or AAC frame for the live stream: no queue yet.
  void SendOnvifFrame(void* data, int size, bool key);
  void SendOnvifaFrame(void* data, int size);
};

#endif  // MAIN_KORA_SUB_BUF_MANAGER_H_
