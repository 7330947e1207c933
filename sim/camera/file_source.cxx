/*
 * Opens a picture file as a looping FrameSource. Open picks raw NV12 or Y4M by the path's suffix,
 * takes a Y4M file's size from its header, and checks that one whole frame can be read before
 * rewinding to mFirstFrame. ReadFrame turns each stored frame into NV12, passing Y4M's three
 * planes through the mPlanar scratch buffer. Render seeks back to mFirstFrame whenever a read
 * comes up short, so playback loops.
 */
#include "sim/camera/file_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/camera_wire.h"

namespace {

// Uses the same limits as the command line's size check: 1280x720 passes, while 1281x720 and 8x8
// do not.
bool ValidSize(long width, long height) {
  return width >= static_cast<long>(CameraWire::kMinSide) && width <= static_cast<long>(CameraWire::kMaxSide) &&
         height >= static_cast<long>(CameraWire::kMinSide) && height <= static_cast<long>(CameraWire::kMaxSide) &&
         width % 2 == 0 && height % 2 == 0;
}

bool ParseInt(const std::string& text, long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 10);
  // The text must be used up to its terminator, so a token such as "720x" fails.
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

FileSource::~FileSource() {
  if (mFile != nullptr) std::fclose(mFile);
}

bool FileSource::ReadLine(std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(mFile)) != EOF) {
    if (c == '\n') return true;
    // A line longer than kMaxHeaderLine bytes fails instead of growing, and a last line with no
    // newline fails at EOF.
    if (line->size() == kMaxHeaderLine) return false;
    line->push_back(static_cast<char>(c));
  }
  return false;
}

std::unique_ptr<FileSource> FileSource::Open(const std::string& path, int width, int height, std::string* error) {
  std::unique_ptr<FileSource> source(new FileSource());
  source->mPath = path;
  // The "e" mode flag is a glibc extension that opens the file close-on-exec.
  source->mFile = std::fopen(path.c_str(), "rbe");
  if (source->mFile == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Only the lowercase suffix counts, so "clip.Y4M" is read as raw NV12.
  source->mY4m = path.size() > 4 && path.compare(path.size() - 4, 4, ".y4m") == 0;
  if (!source->mY4m) {
    if (!ValidSize(width, height)) {
      *error = "a raw NV12 file needs an even size of 16 to 4096 pixels";
      return nullptr;
    }
    source->mWidth = width;
    source->mHeight = height;
  } else {
    std::string header;
    if (!source->ReadLine(&header) || header.compare(0, 10, "YUV4MPEG2 ") != 0) {
      *error = path + ": not a Y4M file";
      return nullptr;
    }
    long w = 0;
    long h = 0;
    std::istringstream tokens(header.substr(10));
    std::string token;
    while (tokens >> token) {
      // The first character of a token names the parameter and the rest is its value, so "W640"
      // gives 640. A missing or malformed W or H stays 0 and then fails ValidSize below.
      const std::string value = token.substr(1);
      switch (token[0]) {
        case 'W':
          if (!ParseInt(value, &w)) w = 0;
          break;
        case 'H':
          if (!ParseInt(value, &h)) h = 0;
          break;
        case 'C':
          // Accepts "420" and any longer tag that begins with it. A header with no C token is
          // taken as 4:2:0.
          if (value.compare(0, 3, "420") != 0) {
            *error = path + ": only 4:2:0 Y4M files are played (C" + value + ")";
            return nullptr;
          }
          break;
        case 'I':
          if (value != "p" && value != "?") {
            *error = path + ": only progressive Y4M files are played";
            return nullptr;
          }
          break;
        default:
          break;
      }
    }
    if (!ValidSize(w, h)) {
      *error = path + ": the Y4M size must be even, 16 to 4096 pixels";
      return nullptr;
    }
    source->mWidth = static_cast<int>(w);
    source->mHeight = static_cast<int>(h);
    source->mPlanar.resize(CameraWire::ImageSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h)));
  }
  // Records where the frames begin (just after the Y4M header, or 0 for a raw file) so that Render
  // can loop back to it.
  source->mFirstFrame = std::ftell(source->mFile);
  std::vector<uint8_t> probe(CameraWire::ImageSize(source->mWidth, source->mHeight));
  if (!source->ReadFrame(probe.data())) {
    *error = path + ": holds no whole frame of " + std::to_string(source->mWidth) + "x" +
             std::to_string(source->mHeight);
    return nullptr;
  }
  // Rewinds after the probe so that the first Render returns the first frame.
  std::fseek(source->mFile, source->mFirstFrame, SEEK_SET);
  return source;
}

bool FileSource::ReadFrame(uint8_t* image) {
  const size_t plane = static_cast<size_t>(mWidth) * mHeight;
  // Raw NV12 is read exactly as stored: 1280x720 reads 921600 luma bytes plus 460800 chroma bytes.
  if (!mY4m) return std::fread(image, 1, plane + plane / 2, mFile) == plane + plane / 2;

  std::string header;
  // Any parameters after "FRAME" in the frame header are accepted and ignored.
  if (!ReadLine(&header) || header.compare(0, 5, "FRAME") != 0) return false;
  if (std::fread(mPlanar.data(), 1, mPlanar.size(), mFile) != mPlanar.size()) return false;
  // Y as it is; the separate Cb and Cr planes interleaved.
  std::memcpy(image, mPlanar.data(), plane);
  const uint8_t* cb = mPlanar.data() + plane;
  const uint8_t* cr = cb + plane / 4;
  uint8_t* cbcr = image + plane;
  // Each of the width*height/4 chroma samples is written as a Cb, Cr pair, turning two
  // quarter-size planes into NV12's one half-size interleaved plane.
  for (size_t i = 0; i < plane / 4; ++i) {
    cbcr[2 * i] = cb[i];
    cbcr[2 * i + 1] = cr[i];
  }
  return true;
}

bool FileSource::Render(uint8_t* image) {
  if (ReadFrame(image)) return true;
  // The end (or a cut last frame): play it again from the start.
  std::clearerr(mFile);
  std::fseek(mFile, mFirstFrame, SEEK_SET);
  return ReadFrame(image);
}
