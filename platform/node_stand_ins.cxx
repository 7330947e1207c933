#include "platform/node_stand_ins.h"

#include "platform/disp_node.h"
#include "platform/fb_node.h"
#include "platform/g2d_node.h"
#include "platform/input_node.h"
#include "platform/ion_node.h"
#include "platform/loop_node.h"
#include "platform/v4l2_socket_node.h"
#include "platform/vexar_node.h"
#include "platform/watchdog_node.h"

namespace {
template <typename T>
DeviceNodes::Factory Make() {
  return [] { return std::unique_ptr<NodeStandIn>(new T()); };
}
}  // namespace

std::map<std::string, DeviceNodes::Factory> BuiltInStandIns() {
  std::map<std::string, DeviceNodes::Factory> table = {
      {"/dev/vexar", Make<VexarNode>()},          // board driver: a text state file
      {"/dev/ion", Make<IonNode>()},              // ION allocator: memfds with fake physical addresses
      {"/dev/g2d", Make<G2dNode>()},              // 2D engine: libswscale on ION memory
      {"/dev/video0", Make<V4l2SocketNode>()},    // driver camera: socket of sim/camera
      {"/dev/video1", Make<V4l2SocketNode>()},    // in-cabin camera: socket of sim/camera
      {"/dev/disp", Make<DispNode>()},            // display: layer state as text, the TV picture as NV12
      {"/dev/fb0", Make<FbNode>()},               // frame buffer: screen information as state
      {"/dev/watchdog", Make<WatchdogNode>()},    // hardware watchdog: its time-out and kicks as text
      {"/dev/loop0", Make<LoopNode>()},           // loop device: the bound file's path in .board/loop0
  };
  // Input devices: FIFOs carrying the kernel's input_event records.
  for (int i = 0; i < InputNode::kNodes; ++i) table["/dev/input/event" + std::to_string(i)] = Make<InputNode>();
  return table;
}
