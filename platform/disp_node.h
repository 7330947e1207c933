// Stand-in for the display driver /dev/disp (platform/disp_driver.h).
//
// Served: the screen size (7, 8), the device switch (15: TV output, mode 14
// NTSC 720x480 or 11 PAL 720x576) and the layer configuration write (71) and
// read (72), for screen 0, channels and layers 0 to 3. The state is kept by
// the open node and written as text to the node's file after every change:
//   output <type> mode <mode> screen <w>x<h>
//   layer <channel> <layer> enable <0|1> zorder <z> alpha <mode> <value>
//     window <x> <y> <w> <h> planes <p0> <p1> <p2> sizes <w>x<h> <w>x<h>
//     <w>x<h> format <f> crop <x> <y> <w> <h>          (one line a layer)
// An enabled buffer layer whose planes do not lie in registered ION memory
// is refused (EINVAL, nothing changes). At most once a second the shown
// main layer (channel 0, layer 0) is copied as NV12 to
// "<root>/.board/tv-screen.nv12" (Y plane, then the CbCr plane), so a
// person can look at the TV picture, and with it an enabled picture-in-
// picture layer (channel 0, layer 1) to "<root>/.board/tv-inset.nv12".
#ifndef PLATFORM_DISP_NODE_H_
#define PLATFORM_DISP_NODE_H_

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/device_nodes.h"
#include "platform/disp_driver.h"

class DispNode : public NodeStandIn {
 public:
  static constexpr const char* kScreenFile = "/.board/tv-screen.nv12";
  // The picture-in-picture layer (channel 0, layer 1), copied with the screen.
  static constexpr const char* kInsetFile = "/.board/tv-inset.nv12";
  static constexpr int kMaxLayers = 16;

  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

 private:
  int Switch(unsigned long type, unsigned long mode);
  int SetLayers(disp_layer_config* configs, unsigned long count);
  int GetLayers(disp_layer_config* configs, unsigned long count);
  bool Registered(const disp_layer_config& config) const;
  void WriteState() const;
  void ShowScreen();

  std::mutex mMutex;
  std::string mPath;
  int mOutput = DISP_OUTPUT_TYPE_NONE;
  int mMode = 0;
  int mWidth = 720;
  int mHeight = 480;
  std::map<std::pair<uint32_t, uint32_t>, disp_layer_config> mLayers;
  std::optional<std::chrono::steady_clock::time_point> mLastShot;
};

#endif  // PLATFORM_DISP_NODE_H_
