// android::vexar::MLooper: the looper of a looper thread, an Android Looper
// that also accepts file descriptors without callbacks.
#ifndef MAIN_KORA_MLOOPER_H_
#define MAIN_KORA_MLOOPER_H_

#include <utils/Looper.h>

namespace android {
namespace vexar {

class MLooper : public android::Looper {
 public:
  explicit MLooper(bool allowNonCallbacks) : android::Looper(allowNonCallbacks) {}
};

}  // namespace vexar
}  // namespace android

#endif  // MAIN_KORA_MLOOPER_H_
