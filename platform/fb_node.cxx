/*
 * Keeps one frame buffer's variable screen information in memory for each open node. Gets are
 * answered with a copy, and puts are accepted only when they pass its checks.
 */
#include "platform/fb_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FbNode::FbNode() {
  // Zeroed first, so every field other than the 720x480, 32-bit defaults reads back as 0.
  std::memset(&mVar, 0, sizeof(mVar));
  mVar.xres = mVar.xres_virtual = 720;
  mVar.yres = mVar.yres_virtual = 480;
  mVar.bits_per_pixel = 32;
}

int FbNode::Open(const std::string& hostPath, int /*flags*/) { return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC); }

int FbNode::Ioctl(unsigned long request, void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  switch (request) {
    case FBIOGET_VSCREENINFO:
      std::memcpy(arg, &mVar, sizeof(mVar));
      return 0;
    case FBIOPUT_VSCREENINFO: {
      fb_var_screeninfo var;
      std::memcpy(&var, arg, sizeof(var));
      const bool depth = var.bits_per_pixel == 16 || var.bits_per_pixel == 24 || var.bits_per_pixel == 32;
      if (!depth || var.xres == 0 || var.yres == 0 || var.xres > 4096 || var.yres > 4096 ||
          var.xres_virtual > 4096 || var.yres_virtual > 8192) {
        errno = EINVAL;
        return -1;
      }
      // A put that passes replaces the whole record, so fields that are not checked are kept
      // exactly as given.
      mVar = var;
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}
