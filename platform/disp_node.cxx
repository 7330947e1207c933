/*
 * Keeps the simulated display's screen mode and its per-slot layer configurations in memory, and
 * mirrors them into the node's file. Ioctl checks the argument array and screen 0, holds the
 * node's mutex for the whole request, and dispatches. Switch and SetLayers change state and
 * rewrite the text state file through WriteWhole. Layer writes also let ShowScreen dump the main
 * and inset pictures from ION memory. GetLayers only reads the stored slots.
 */
#include "platform/disp_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/ion_registry.h"
#include "platform/path_root.h"

namespace {

constexpr uint32_t kMaxIndex = 4;  // channels and layers per channel
constexpr uint32_t kMaxSide = 4096;

// Writes `size` bytes pieces to `path` through a temporary file and a
// rename, so a reader never sees half of it.
bool WriteWhole(const std::string& path, const std::initializer_list<std::pair<const void*, size_t>>& pieces) {
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (const auto& piece : pieces) {
    const char* bytes = static_cast<const char*>(piece.first);
    size_t done = 0;
    while (ok && done < piece.second) {
      const ssize_t n = write(fd, bytes + done, piece.second - done);
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  ok = close(fd) == 0 && ok;
  // On any failure the temporary is removed and the previous file stays as it was.
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int DispNode::Open(const std::string& hostPath, int /*flags*/) {
  mPath = hostPath;
  return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
}

int DispNode::Ioctl(unsigned long request, void* arg) {
  const unsigned long* args = static_cast<const unsigned long*>(arg);
  if (args == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // The screen index is read before the request is known, so every request needs a valid first
  // element.
  if (args[0] != 0) {  // screen 0 only
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  switch (request) {
    case DISP_GET_SCN_WIDTH:
      return mWidth;
    case DISP_GET_SCN_HEIGHT:
      return mHeight;
    case DISP_DEVICE_SWITCH:
      return Switch(args[1], args[2]);
    case DISP_LAYER_SET_CONFIG:
      return SetLayers(reinterpret_cast<disp_layer_config*>(args[1]), args[2]);
    case DISP_LAYER_GET_CONFIG:
      return GetLayers(reinterpret_cast<disp_layer_config*>(args[1]), args[2]);
    default:
      errno = ENOTTY;
      return -1;
  }
}

int DispNode::Switch(unsigned long type, unsigned long mode) {
  if (type != DISP_OUTPUT_TYPE_TV || (mode != DISP_TV_MOD_NTSC && mode != DISP_TV_MOD_PAL)) {
    errno = EINVAL;
    return -1;
  }
  mOutput = static_cast<int>(type);
  mMode = static_cast<int>(mode);
  mWidth = 720;
  // Both modes are 720 wide; only the height follows the mode, 576 for PAL (11) and 480 for NTSC
  // (14).
  mHeight = mode == DISP_TV_MOD_PAL ? 576 : 480;
  WriteState();
  return 0;
}

bool DispNode::Registered(const disp_layer_config& config) const {
  const disp_fb_info& fb = config.info.fb;
  const uint32_t w = fb.size[0].width;
  const uint32_t h = fb.size[0].height;
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;
  if (fb.addr[0] > UINT32_MAX || fb.addr[1] > UINT32_MAX) return false;
  size_t offset = 0;
  // Example: a 720x480 layer needs 345600 Y bytes at addr[0] and 172800 CbCr bytes at addr[1],
  // each found in the ION registry.
  const size_t luma = static_cast<size_t>(w) * h;
  return IonRegistry::Instance().Find(static_cast<uint32_t>(fb.addr[0]), luma, &offset) != nullptr &&
         IonRegistry::Instance().Find(static_cast<uint32_t>(fb.addr[1]), luma / 2, &offset) != nullptr;
}

int DispNode::SetLayers(disp_layer_config* configs, unsigned long count) {
  // At most 16 records a call; zero records are refused rather than treated as doing nothing.
  if (configs == nullptr || count == 0 || count > kMaxLayers) {
    errno = EINVAL;
    return -1;
  }
  for (unsigned long i = 0; i < count; ++i) {
    const disp_layer_config& config = configs[i];
    if (config.channel >= kMaxIndex || config.layer_id >= kMaxIndex) {
      errno = EINVAL;
      return -1;
    }
    // Disabled layers and colour layers are stored without any memory check.
    if (config.enable && config.info.mode == LAYER_MODE_BUFFER && !Registered(config)) {
      errno = EINVAL;
      return -1;
    }
  }
  // Storing starts only after every record passed, so one bad record leaves all slots unchanged;
  // of two records for one slot in a batch, the later one is kept.
  for (unsigned long i = 0; i < count; ++i) mLayers[{configs[i].channel, configs[i].layer_id}] = configs[i];
  WriteState();
  ShowScreen();
  return 0;
}

int DispNode::GetLayers(disp_layer_config* configs, unsigned long count) {
  if (configs == nullptr || count == 0 || count > kMaxLayers) {
    errno = EINVAL;
    return -1;
  }
  // Every requested slot index is checked first, so a refused call writes nothing back into the
  // caller's array.
  for (unsigned long i = 0; i < count; ++i) {
    if (configs[i].channel >= kMaxIndex || configs[i].layer_id >= kMaxIndex) {
      errno = EINVAL;
      return -1;
    }
  }
  for (unsigned long i = 0; i < count; ++i) {
    const auto it = mLayers.find({configs[i].channel, configs[i].layer_id});
    if (it != mLayers.end()) {
      configs[i] = it->second;
    } else {
      const uint32_t channel = configs[i].channel;
      const uint32_t layer = configs[i].layer_id;
      // A slot never set reads back as all zero, keeping only the channel and layer the caller
      // asked for.
      std::memset(&configs[i], 0, sizeof(disp_layer_config));
      configs[i].channel = channel;
      configs[i].layer_id = layer;
    }
  }
  return 0;
}

void DispNode::WriteState() const {
  std::ostringstream text;
  text << "output " << mOutput << " mode " << mMode << " screen " << mWidth << "x" << mHeight << "\n";
  for (const auto& entry : mLayers) {
    const disp_layer_config& c = entry.second;
    const disp_fb_info& fb = c.info.fb;
    char line[512];
    // The crop fields are 32.32 fixed point, so shifting by 32 prints whole pixels: 720 << 32
    // prints as 720.
    std::snprintf(line, sizeof(line),
                  "layer %u %u enable %d zorder %u alpha %u %u window %d %d %u %u planes 0x%" PRIx64 " 0x%" PRIx64
                  " 0x%" PRIx64 " sizes %ux%u %ux%u %ux%u format %d crop %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64
                  "\n",
                  c.channel, c.layer_id, c.enable ? 1 : 0, c.info.zorder, c.info.alpha_mode, c.info.alpha_value,
                  c.info.screen_win.x, c.info.screen_win.y, c.info.screen_win.width, c.info.screen_win.height,
                  fb.addr[0], fb.addr[1], fb.addr[2], fb.size[0].width, fb.size[0].height, fb.size[1].width,
                  fb.size[1].height, fb.size[2].width, fb.size[2].height, fb.format, fb.crop.x >> 32,
                  fb.crop.y >> 32, fb.crop.width >> 32, fb.crop.height >> 32);
    text << line;
  }
  const std::string state = text.str();
  // The file is rewritten whole on every change, so a reader sees either the old state or the new
  // one.
  WriteWhole(mPath, {{state.data(), state.size()}});
}

namespace {

// Copies an enabled buffer layer's NV12 picture to `file`; false when the
// layer shows no registered picture.
bool CopyLayer(const disp_layer_config& layer, const char* file) {
  if (!layer.enable || layer.info.mode != LAYER_MODE_BUFFER) return false;
  const disp_fb_info& fb = layer.info.fb;
  const size_t luma = static_cast<size_t>(fb.size[0].width) * fb.size[0].height;
  size_t yOffset = 0;
  size_t cOffset = 0;
  auto y = IonRegistry::Instance().Find(static_cast<uint32_t>(fb.addr[0]), luma, &yOffset);
  auto c = IonRegistry::Instance().Find(static_cast<uint32_t>(fb.addr[1]), luma / 2, &cOffset);
  if (y == nullptr || c == nullptr) return false;
  // The output path is resolved under the path root; the file holds the Y plane followed directly
  // by the CbCr plane.
  WriteWhole(PathRoot::Resolve(file), {{y->data() + yOffset, luma}, {c->data() + cOffset, luma / 2}});
  return true;
}

}  // namespace

void DispNode::ShowScreen() {
  const auto main = mLayers.find({0, 0});
  if (main == mLayers.end() || !main->second.enable || main->second.info.mode != LAYER_MODE_BUFFER) return;
  const auto now = std::chrono::steady_clock::now();
  // Throttled to one copy a second per node; calls within that second skip both files.
  if (mLastShot && now - *mLastShot < std::chrono::seconds(1)) return;
  if (!CopyLayer(main->second, kScreenFile)) return;
  // The time is recorded only after a successful copy, so a failed copy is tried again on the next
  // layer write.
  mLastShot = now;
  const auto inset = mLayers.find({0, 1});
  // The inset is tried only when the main copy ran; CopyLayer skips a disabled or colour inset,
  // leaving the older inset file in place.
  if (inset != mLayers.end()) CopyLayer(inset->second, kInsetFile);
}
