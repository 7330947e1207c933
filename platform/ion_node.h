// Stand-in for the ION allocator /dev/ion: buffers come from the process's
// IonRegistry. Served: ALLOC, FREE, MAP (a descriptor of the buffer's memfd),
// CUSTOM with sub-command 7 (physical address) and 5 (cache flush), and the
// cache flush sent directly as request 5. Handles belong to the open node;
// closing it frees what is left, as the kernel does for its client.
#ifndef PLATFORM_ION_NODE_H_
#define PLATFORM_ION_NODE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/device_nodes.h"
#include "platform/ion_registry.h"

class IonNode : public NodeStandIn {
 public:
  ~IonNode() override;

  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

 private:
  int Allocate(void* arg);
  int Free(void* arg);
  int Map(void* arg);
  int Custom(void* arg);
  std::shared_ptr<IonRegistry::Region> Handle(int handle) const;

  mutable std::mutex mMutex;
  std::map<int, std::shared_ptr<IonRegistry::Region>> mHandles;
  int mNextHandle = 1;
};

#endif  // PLATFORM_ION_NODE_H_
