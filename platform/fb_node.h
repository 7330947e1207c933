// Stand-in for the frame buffer /dev/fb0: a regular file whose variable
// screen information (FBIOGET_VSCREENINFO / FBIOPUT_VSCREENINFO) is kept as
// the open node's state, starting at 720 x 480, 32 bits a pixel. A put with
// a size of 0 or above 4096 or a depth other than 16, 24 or 32 bits is
// refused (EINVAL).
#ifndef PLATFORM_FB_NODE_H_
#define PLATFORM_FB_NODE_H_

#include <linux/fb.h>

#include <mutex>
#include <string>

#include "platform/device_nodes.h"

class FbNode : public NodeStandIn {
 public:
  FbNode();
  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

 private:
  std::mutex mMutex;
  fb_var_screeninfo mVar;
};

#endif  // PLATFORM_FB_NODE_H_
