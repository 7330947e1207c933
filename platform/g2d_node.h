// Stand-in for the 2D engine /dev/g2d: blit (80) and stretch-blit (82) of
// NV12 images in software (libswscale for scaling, a row flip for flag 0x20),
// on images resolved by physical address through the IonRegistry. An image
// that does not lie wholly inside one registered buffer, a rectangle outside
// its image, an odd position or size, another format or flag fail the
// request (EINVAL) and nothing is written.
#ifndef PLATFORM_G2D_NODE_H_
#define PLATFORM_G2D_NODE_H_

#include <memory>
#include <mutex>
#include <string>

#include "platform/device_nodes.h"
#include "platform/g2d_driver.h"
#include "platform/ion_registry.h"

struct SwsContext;

class G2dNode : public NodeStandIn {
 public:
  ~G2dNode() override;

  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

  // A resolved image: plane pointers into its buffer.
  struct Image {
    std::shared_ptr<IonRegistry::Region> region;
    uint8_t* y = nullptr;
    uint8_t* uv = nullptr;
    int width = 0;
    int height = 0;
  };

 private:
  int Blit(const g2d_blt& request);
  int Stretch(const g2d_stretchblt& request);

  std::mutex mMutex;  // one request at a time per open node (the scaler context)
  SwsContext* mScaler = nullptr;
};

#endif  // PLATFORM_G2D_NODE_H_
