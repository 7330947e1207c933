/*
 * Replays recorded files from the card folder as a camera. Run repeatedly calls Pass, which moves
 * a lock-guarded state through idle, start, open, read and close. In read, onRead decodes packets
 * into a ring of frames and hands each frame that is due to SendFrame. SendFrame scales the frame
 * into the display image on the 2D engine and passes every third frame to the algorithm. The
 * destructor stops the thread before it frees the decoder's, ring's and scaler's resources.
 */
#include "main/kora/camera/camera_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/record/record_decoder.h"
#include "main/kora/record/record_rbuffer.h"
#include "main/kora/base/unique_fd.h"
#include "platform/fat_attributes.h"
#include "platform/path_root.h"

namespace {

constexpr char kSourceName[] = "camera/camera_file.cxx";
constexpr uint32_t kFrameWidth = 1280;
constexpr uint32_t kFrameHeight = 720;
// The Y plane of a decoded frame, 1280 x 720 = 921600 bytes, which is also the offset of its CbCr
// plane.
constexpr uint32_t kFramePlane = kFrameWidth * kFrameHeight;
// 720 x 480 = 345600 bytes, where the display image's CbCr plane starts; the whole NV12 image
// needs 518400 of the 691200 bytes allocated.
constexpr uint32_t kDisplayPlane = CameraFile::kDisplayWidth * CameraFile::kDisplayHeight;

// The folder's regular files (device paths), sorted.
std::vector<std::string> ListFolder(const std::string& directory) {
  std::vector<std::string> paths;
  // The folder is opened by its resolved host path, but the returned paths keep the device
  // directory, so each later step resolves them again.
  DIR* folder = opendir(PathRoot::Resolve(directory).c_str());
  if (folder == nullptr) return paths;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    paths.push_back(directory + "/" + name);
  }
  closedir(folder);
  // Plain byte-wise string order, so "b10" sorts before "b9".
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

CameraFile::CameraFile(CameraConsumers consumers, const Clock& clock)
    : mConsumers(std::move(consumers)),
      mClock(clock),
      mRing(std::make_unique<RecordRBuffer>(kRingSlots, RecordDecoder::kPictureSize)) {
  SetClassname("CameraFile");
  if (!mScaler.Open()) KORA_ERROR_LINE(kSourceName, "g2d open fail");
  // A failed allocation is only logged; SendFrame checks held() and then skips the display and
  // still feeds the algorithm.
  if (!mDisplayImage.Allocate(kDisplayImageSize)) KORA_ERROR_LINE(kSourceName, "display image allocation failed");
}

CameraFile::~CameraFile() {
  // The thread goes first: it uses the decoder, the ring, the scaler and the
  // display image.
  OnDestroy();
  mDisplayImage.Free();
  mScaler.Close();
  mFiles.clear();
}

int CameraFile::Init(int /*width*/, int /*height*/, int /*fps*/) { return 1; }

void CameraFile::SendState(CAMERA_STATE /*state*/) {}

void CameraFile::onSdcard() {
  std::lock_guard<std::mutex> lock(mLock);
  // Only an idle player restarts, so a card event during playback does not interrupt the file
  // being played.
  if (mOper == idle) mOper = start;
}

CameraFile::oper CameraFile::getOper() {
  std::lock_guard<std::mutex> lock(mLock);
  return mOper;
}

void CameraFile::setOper(oper state) {
  std::lock_guard<std::mutex> lock(mLock);
  mOper = state;
}

void CameraFile::LogEntered(oper state) {
  // Each state is logged when it is entered, not on every pass it lasts.
  if (state == mLogged) return;
  // mLogged starts as idle, so the first idle pass is never logged.
  mLogged = state;
  switch (state) {
    case start:
      DeviceDebug::Print(DeviceDebug::White, "oper::start%s\n", "");
      break;
    case open:
      DeviceDebug::Print(DeviceDebug::White, "oper::open%s\n", "");
      break;
    case close:
      DeviceDebug::Print(DeviceDebug::White, "oper::close%s\n", "");
      break;
    default:
      break;
  }
}

bool CameraFile::Pass() {
  // The state is read once under the lock; a setOper from another thread during this pass takes
  // effect on the next pass.
  const oper state = getOper();
  LogEntered(state);
  switch (state) {
    case idle:
      return true;
    case start:
      // An empty or unlistable folder leaves the state at start, so the listing is retried on
      // every pass.
      if (onStart(kFolder)) {
        mCurrent = 0;
        setOper(open);
      }
      return false;
    case open:
      if (mCurrent >= 0 && mCurrent < static_cast<int>(mFiles.size())) {
        const int index = mCurrent;
        // The lambda captures the index by value; onOpen calls it only after its own empty-list
        // check.
        if (onOpen([this, index] { return mFiles[static_cast<size_t>(index)]; })) {
          mFrameTime = 0;
          mEndOfFile = false;
          mStarted = mClock.SteadyNow();
          setOper(read);
          // Advances to the next file and wraps: with 3 files, current 2 becomes 0.
          mCurrent = (mCurrent + 1) % static_cast<int>(mFiles.size());
        } else {
          // A file that cannot be played is dropped from this round's list,
          // so a card of unplayable files does not retry them for ever.
          mFiles.erase(mFiles.begin() + index);
          // Example: with files [a, b, c] and current 2 failing, c is erased, the size becomes 2
          // and current resets to 0.
          if (mCurrent >= static_cast<int>(mFiles.size())) mCurrent = 0;
        }
      }
      // Once every file has failed, the player goes idle until the next card insertion.
      if (mFiles.empty()) setOper(idle);
      return false;
    case read:
      // Closes only after the decoder has reached the end of the file and every decoded frame has
      // been shown.
      if (mEndOfFile && mRing->Empty()) {
        setOper(close);
        return false;
      }
      onRead(mStarted);
      return false;
    case close:
      onClose();
      setOper(open);
      return false;
  }
  return false;
}

void CameraFile::Run() {
  while (!IsStopping()) {
    // An idle pass sleeps 50 ms plus the 33 ms pass, 83 ms in all.
    if (Pass()) mClock.SleepFor(kIdleSleep);
    mClock.SleepFor(kPass);
  }
}

void CameraFile::OnDestroy() {
  StopUntilExit();
  // This runs after the thread has stopped, so closing cannot race a pass. Only the read state
  // holds an open decoder and a filled ring.
  if (getOper() == read) onClose();
}

bool CameraFile::onStart(const char* directory) {
  mFiles.clear();
  for (const std::string& path : ListFolder(directory)) {
    const std::string host = PathRoot::Resolve(path);
    // Each candidate is opened so that it can be checked through its descriptor; subfolders and
    // other non-regular entries are skipped.
    UniqueFd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // A file whose attributes cannot be read has none (it is not hidden).
    uint32_t attributes = 0;
    if (!FatAttributes::Get(fd.get(), &attributes)) attributes = 0;
    if ((attributes & FatAttributes::kHidden) != 0) continue;
    mFiles.push_back(path);
    DeviceDebug::Print(DeviceDebug::White, "%s\n%s\n", path.c_str(), "");
  }
  return !mFiles.empty();
}

bool CameraFile::onOpen(const std::function<std::string()>& path) {
  // The previous decoder is dropped first, so a failed open leaves none, and onRead then decodes
  // nothing.
  mDecoder.reset();
  if (mFiles.empty()) return false;
  mDecoder = std::make_unique<RecordDecoder>();
  const bool opened = mDecoder->Open(PathRoot::Resolve(path()).c_str());
  // Resetting mSent makes the next frame reach the algorithm: mSent becomes 1, and with mLastSent
  // at 30 the unsigned 1 - 30 wraps to a huge value above 2.
  mSent = 0;
  return opened;
}

void CameraFile::onRead(Clock::SteadyTime started) {
  if (mDecoder != nullptr) {
    // Packets of other streams and pictures still in the decoder do not
    // hold the frames back: read until one more picture is in the ring.
    const int queued = mRing->Size();
    // The loop stops after 16 packets, at end of file, on a full ring, or as soon as the ring has
    // grown by one picture.
    for (int packets = 0; packets < kPacketsPerPass && !mEndOfFile && !mRing->Full() && mRing->Size() == queued;
         ++packets) {
      if (mDecoder->Read(mRing.get()) < 0) mEndOfFile = true;
    }
  }
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(mClock.SteadyNow() - started).count();
  // The frame is due once the milliseconds since opening reach mFrameTime; before that, the pass
  // only decodes.
  if (elapsed < mFrameTime) return;
  __vbuffer_type* entry = mRing->Get();
  if (entry == nullptr) return;
  V4L2BUF_t frame{};
  frame.phy_y = entry->phys;
  frame.phy_c = frame.phy_y + kFramePlane;
  frame.vir_y = entry->virt;
  frame.vir_c = frame.vir_y + kFramePlane;
  frame.width = kFrameWidth;
  frame.height = kFrameHeight;
  frame.tv_sec = static_cast<uint32_t>(entry->time.tv_sec);
  frame.tv_usec = static_cast<uint32_t>(entry->time.tv_usec);
  // The next frame waits until the elapsed time reaches this frame's tv_usec value.
  mFrameTime = entry->time.tv_usec;
  SendFrame(&frame);
  // Popped only after SendFrame returns, because the consumers read the ring entry's memory during
  // the call.
  mRing->Pop();
}

void CameraFile::onClose() {
  mRing->Reset();
  mDecoder.reset();
}

void CameraFile::SendFrame(V4L2BUF_t* frame) {
  if (mDisplayImage.held()) {
    mScaler.Scale(frame->phy_y, mDisplayImage.phys(), false, static_cast<int>(frame->width),
                  static_cast<int>(frame->height), kDisplayWidth, kDisplayHeight);
    V4L2BUF_t display{};
    display.phy_y = mDisplayImage.phys();
    display.phy_c = display.phy_y + kDisplayPlane;
    display.vir_y = mDisplayImage.virt();
    display.vir_c = display.vir_y + kDisplayPlane;
    display.width = kDisplayWidth;
    display.height = kDisplayHeight;
    // The display copy keeps the source's index and time stamp.
    display.index = frame->index;
    display.tv_sec = frame->tv_sec;
    display.tv_usec = frame->tv_usec;
    if (mConsumers.display) mConsumers.display(&display);
  }
  ++mSent;
  // Every 3rd frame, and the first after a file was opened (sent restarted
  // below the last value handed on), goes to the algorithm.
  if (mSent - mLastSent > 2) {
    mLastSent = mSent;
    if (mConsumers.algorithm) mConsumers.algorithm(frame->vir_y, mSent);
  }
}
