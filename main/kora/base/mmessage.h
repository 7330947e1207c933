// android::vexar::MMessage: the completion record of one message queued on
// a looper thread. It is the message's handler: the looper calls
// handleMessage on the target thread, which runs handler(what) and then
// marks the message handled, waking whoever waits in wait().
#ifndef MAIN_KORA_MMESSAGE_H_
#define MAIN_KORA_MMESSAGE_H_

#include <pthread.h>
#include <utils/Looper.h>

namespace android {
namespace vexar {

class MMessage : public android::MessageHandler {
 public:
  MMessage();
  ~MMessage() override;

  void handleMessage(const android::Message& message) override;
  virtual bool handler(int what) = 0;

  // Blocks until the message has been handled.
  void wait();
  // Waits up to `bound_ms` milliseconds; true once the message was handled.
  bool waitFor(int bound_ms);
  bool isPending();

  int getResult();
  void setResult(int result);

 private:
  pthread_mutex_t mLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t mCond;
  int mPending = 1;
  int mResult = 0;
};

}  // namespace vexar
}  // namespace android

#endif  // MAIN_KORA_MMESSAGE_H_
