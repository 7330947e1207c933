/*
 * Turns grey image planes into JPEG files. Each of the three save calls takes the latest frame
 * pointer that another part published, and ScaleSaveJPEG copies or scales that frame to the output
 * size. On scaled pictures it stamps event and time labels, then hands the plane to InnerSaveJPEG.
 * InnerSaveJPEG compresses into a temporary file at a quality chosen from the board's camera,
 * syncs it and renames it over the target. One mutex guards the save flag and the flash-access
 * count and serialises the saves; the alg and calib saves run only while the flag is set and no
 * flash access is open.
 */
#include "main/kora/display/save_image_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/display/gx_draw.h"
#include "main/kora/display/gx_font.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/base/singleton.h"
#include "platform/path_root.h"

namespace {

// The index is the event number. Index 0 has no label, so event 0 gets no event line.
constexpr const char* kEventLabels[] = {
    nullptr,     "Drowsiness", "Distraction", "Yawning",  "Phone",       "Smoking",
    "Not Listed", "Request",   "CAM Block",   "Absence", "G sensor", "No Seat Belt",
};
constexpr int kLabelX = 10;
constexpr int kEventY = 390;
constexpr int kTimeY = 410;

// JPEG quality by the board's camera identifier.
int Quality() {
  SharedManager* manager = Singleton<SharedManager>::Peek();
  const SharedData* board = manager != nullptr ? manager->GetMemory() : nullptr;
  // Camera 1 gives quality 10, camera 2 gives 40, and any other value or a missing board gives 30.
  switch (board != nullptr ? board->CameraID.load() : 0) {
    case 1:
      return 10;
    case 2:
      return 40;
    default:
      return 30;
  }
}

// libjpeg reports a fatal error (a failed write: card full or pulled) by
// calling error_exit, which must not return; the default one ends the
// process. This one jumps back to the compression with the message.
struct JpegError {
  // manager must stay the first member, because JpegErrorExit casts cinfo->err, which points at
  // it, back to JpegError.
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr cinfo) {
  JpegError* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  longjmp(error->jump, 1);
}

// Compresses a greyscale image into `file`. Only plain C objects live here:
// a longjmp out of libjpeg skips no destructor.
bool CompressGray(FILE* file, const unsigned char* buf, int w, int h, int quality, char* message, size_t size) {
  jpeg_compress_struct cinfo;
  JpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegErrorExit;
  error.message[0] = '\0';
  // setjmp returns nonzero when a libjpeg error jumps back here; the compressor is then destroyed
  // and its message copied out.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::snprintf(message, size, "%s", error.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Row n starts n * w bytes into the plane. The cast only satisfies libjpeg's non-const row
    // type, and libjpeg reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(buf + static_cast<size_t>(cinfo.next_scanline) * static_cast<size_t>(w));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

void LogNoFrame(const std::string& path) {
  DeviceDebug::Print(DeviceDebug::White, "saveJPEG: %s: no frame to save\n%s\n", path.c_str(), "");
}

}  // namespace

SaveImageManager::SaveImageManager() { ConvertRGB2YCbCr(255, 255, 255, &mWhiteY, &mWhiteCb, &mWhiteCr); }

void SaveImageManager::SetSaveFlag(bool flag) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSaveFlag = flag;
}

bool SaveImageManager::GetSaveFlag() {
  std::lock_guard<std::mutex> lock(mMutex);
  // An open flash access hides the flag, so callers see false until every BeginFlashAccess has had
  // its EndFlashAccess.
  return mSaveFlag && mFlashAccesses == 0;
}

void SaveImageManager::BeginFlashAccess() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mFlashAccesses;
}

void SaveImageManager::EndFlashAccess() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Extra ends are ignored, so the count never drops below zero.
  if (mFlashAccesses > 0) --mFlashAccesses;
}

const char* SaveImageManager::EventLabel(int event) {
  constexpr int kCount = static_cast<int>(sizeof(kEventLabels) / sizeof(kEventLabels[0]));
  // Example: 4 gives "Phone", while 0, negative values and 12 or above give null.
  return event > 0 && event < kCount ? kEventLabels[event] : nullptr;
}

void SaveImageManager::saveJPEG(std::string path, int event) {
  // Unlike the alg and calib saves, this one does not check the save flag or flash accesses.
  const unsigned char* frame = mImage.load();
  if (frame == nullptr) {
    LogNoFrame(path);
    return;
  }
  // The frame's first four bytes, read little-endian, are the time stamp printed on the picture; 0
  // prints no time.
  const uint32_t time = bytecodec::GetLe32(frame);
  std::lock_guard<std::mutex> lock(mMutex);
  ScaleSaveJPEG(frame, kFrameWidth, kFrameHeight, kSnapshotWidth, kSnapshotHeight, path, time, event);
}

void SaveImageManager::saveAlgJPEG(std::string path) {
  std::lock_guard<std::mutex> lock(mMutex);
  // This is checked under the same lock BeginFlashAccess takes, so no flash access can begin until
  // this save ends.
  if (!mSaveFlag || mFlashAccesses != 0) return;
  const unsigned char* frame = mAlgImage.load();
  if (frame == nullptr) {
    LogNoFrame(path);
    return;
  }
  ScaleSaveJPEG(frame, kFrameWidth, kFrameHeight, kSnapshotWidth, kSnapshotHeight, path, 0, 0);
}

void SaveImageManager::saveCalibJPEG(std::string path) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mSaveFlag || mFlashAccesses != 0) return;
  const uint8_t* frame = mCalibImage.load();
  if (frame == nullptr) {
    LogNoFrame(path);
    return;
  }
  // Source and output are the same size, so ScaleSaveJPEG copies the plane and adds no labels.
  ScaleSaveJPEG(frame, kCalibWidth, kCalibHeight, kCalibWidth, kCalibHeight, path, 0, 0);
}

void SaveImageManager::ScaleSaveJPEG(const unsigned char* src, int srcW, int srcH, int dstW, int dstH,
                                     const std::string& path, uint32_t time, int event) {
  // With nothrow new, a failed allocation becomes a logged return instead of an exception.
  std::unique_ptr<unsigned char[]> plane(new (std::nothrow) unsigned char[static_cast<size_t>(dstW) * dstH]);
  if (!plane) {
    DeviceDebug::Print(DeviceDebug::White, "saveJPEG: %s: malloc fail\n%s\n", path.c_str(), "");
    return;
  }
  if (srcW == dstW && srcH == dstH) {
    std::memcpy(plane.get(), src, static_cast<size_t>(dstW) * dstH);
  } else {
    // Nearest neighbour, sampling the middle of each destination cell.
    std::vector<int> columns(static_cast<size_t>(dstW));
    // This rounds c * srcW / dstW to the nearest column. With srcW 1280 and dstW 640, column 1 is
    // (320 + 1280) / 640 = 2.
    for (int c = 0; c < dstW; ++c) columns[static_cast<size_t>(c)] = (dstW / 2 + c * srcW) / dstW;
    for (int r = 0; r < dstH; ++r) {
      // Rows use the same rounding with the heights.
      const unsigned char* from = src + static_cast<size_t>((dstH / 2 + r * srcH) / dstH) * srcW;
      unsigned char* to = plane.get() + static_cast<size_t>(r) * dstW;
      for (int c = 0; c < dstW; ++c) to[c] = from[columns[static_cast<size_t>(c)]];
    }
    // Labels are drawn only on scaled pictures; the same-size copy above skips them.
    char text[64];
    if (const char* label = EventLabel(event)) {
      std::snprintf(text, sizeof(text), "Event : %s", label);
      gx_text_out_gray(plane.get(), dstW, dstH, kLabelX, kEventY, text, mWhiteY);
    }
    if (time != 0) {
      const time_t seconds = static_cast<time_t>(time);
      struct tm local;
      // The time is shown in local time; if the conversion fails, no time line is drawn.
      if (localtime_r(&seconds, &local) != nullptr) {
        std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        gx_text_out_gray(plane.get(), dstW, dstH, kLabelX, kTimeY, text, mWhiteY);
      }
    }
  }
  InnerSaveJPEG(plane.get(), dstW, dstH, path);
}

bool SaveImageManager::InnerSaveJPEG(const unsigned char* buf, int w, int h, const std::string& path) {
  const std::string target = PathRoot::Resolve(path);
  // Writing to the "_tmp" file and renaming it over the target means the target is only ever the
  // old file or the complete new one.
  const std::string temporary = target + "_tmp";
  // The "e" flag asks glibc to open the file close-on-exec.
  FILE* file = std::fopen(temporary.c_str(), "wbe");
  if (file == nullptr) {
    DeviceDebug::Print(DeviceDebug::White, "saveJPEG: %s: Cannot open file for writing\n%s\n", temporary.c_str(), "");
    return false;
  }
  char message[JMSG_LENGTH_MAX] = "";
  bool written = CompressGray(file, buf, w, h, Quality(), message, sizeof(message));
  // fflush and fsync put the data on the device before the rename makes the file visible.
  if (written && (std::fflush(file) != 0 || fsync(fileno(file)) != 0)) {
    std::snprintf(message, sizeof(message), "%s", std::strerror(errno));
    written = false;
  }
  // fclose still runs after a failed write. Its error replaces the message only if nothing failed
  // before, so the first cause is reported.
  if (std::fclose(file) != 0 && written) {
    std::snprintf(message, sizeof(message), "%s", std::strerror(errno));
    written = false;
  }
  if (!written) {
    DeviceDebug::Print(DeviceDebug::White, "saveJPEG: %s: write failed: %s\n%s\n", temporary.c_str(), message, "");
    // A failed write removes the partial temporary file and leaves any earlier target untouched.
    unlink(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    DeviceDebug::Print(DeviceDebug::White, "rename filed\n%s\n", "");
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
