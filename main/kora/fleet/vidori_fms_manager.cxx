/*
 * Builds and sends the position frame once a second. Run starts the serial link in format 7, then
 * waits for each one-second deadline in 100 ms steps on mLoopCond. At each deadline it reads the
 * board through CurrentFrame and writes the bytes of PositionFrame. Stop stops the link's
 * receiving and the thread, then wakes the wait, so a stop is seen within one step rather than a
 * whole period.
 */
#include "main/kora/fleet/vidori_fms_manager.h"

#include <cmath>

#include "main/kora/base/byte_codec.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {
constexpr int kFormatVidori = 7;
constexpr uint8_t kBodyLength = 25;
constexpr double kCoordinateScale = 10000.0;

// Writes the low 32 bits first; the cast keeps the two's complement bits, so -1 becomes eight 0xFF
// bytes.
void PutLe64(uint8_t* p, int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  bytecodec::PutLe32(p, static_cast<uint32_t>(bits & 0xFFFFFFFFu));
  bytecodec::PutLe32(p + 4, static_cast<uint32_t>(bits >> 32));
}
}  // namespace

VidoriFMSManager::VidoriFMSManager(const Clock& clock) : mClock(clock), mSerial(*this) { OnCreate(); }

VidoriFMSManager::~VidoriFMSManager() {
  Stop();
  OnDestroy();
}

int VidoriFMSManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("VidoriFMSTh");
  return 0;
}

void VidoriFMSManager::OnDestroy() { DeviceThread::OnDestroy(); }

int VidoriFMSManager::Stop() {
  // Receiving stops before the thread so that the link is not left reading while the thread is
  // joined.
  mSerial.RecvStop();
  ThreadStop();
  {
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  }
  // Waits for Run to leave only when the thread was started.
  if (IsRunning()) StopUntilExit();
  return 1;
}

VidoriFMSManager::Frame VidoriFMSManager::PositionFrame(int fix, unsigned speed, const std::tm& local, double latitude,
                                                        double longitude) {
  Frame frame{};
  frame[0] = '[';
  frame[1] = 'y';
  frame[2] = '1';
  frame[3] = kBodyLength;
  frame[4] = static_cast<uint8_t>(fix & 0xFF);
  // Speed goes out only with a 3-D fix and is clamped to one byte; 300 becomes 255.
  frame[5] = fix == 3 ? static_cast<uint8_t>(speed > 0xFF ? 0xFF : speed) : 0;
  // struct tm counts years from 1900 and months from 0, hence the +1900 and +1.
  bytecodec::PutLe16(&frame[6], static_cast<uint16_t>(local.tm_year + 1900));
  frame[8] = static_cast<uint8_t>(local.tm_mon + 1);
  frame[9] = static_cast<uint8_t>(local.tm_mday);
  frame[10] = static_cast<uint8_t>(local.tm_hour);
  frame[11] = static_cast<uint8_t>(local.tm_min);
  frame[12] = static_cast<uint8_t>(local.tm_sec);
  // Below a 2-D fix, bytes 13..28 stay zero from `Frame{}`; latitude 37.5665 becomes 375665.
  if (fix >= 2) {
    PutLe64(&frame[13], static_cast<int64_t>(std::llround(latitude * kCoordinateScale)));
    PutLe64(&frame[21], static_cast<int64_t>(std::llround(longitude * kCoordinateScale)));
  }
  uint8_t sum = 0;
  // The sum covers bytes 1..28, leaving out '[' and the check byte itself.
  for (size_t i = 1; i <= 28; ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  // The negated sum makes bytes 1..29 add to 0 modulo 256; a sum of 0x37 gives 0xC9.
  frame[29] = static_cast<uint8_t>(-sum);
  frame[30] = '_';
  return frame;
}

VidoriFMSManager::Frame VidoriFMSManager::CurrentFrame() const {
  const std::time_t now = std::chrono::system_clock::to_time_t(mClock.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  const SharedData* board = SharedManager::Board();
  // Without a board the frame still carries the time, with fix 0 and speed and coordinates zero.
  if (board == nullptr) return PositionFrame(0, 0, local, 0, 0);
  double latitude = 0, longitude = 0;
  board->GetLaLongitude(latitude, longitude);
  return PositionFrame(board->GetGPSFix(), board->GetSpeed(), local, latitude, longitude);
}

void VidoriFMSManager::Run() {
  mSerial.Start(kFormatVidori, 0);
  while (!mStop.load()) {
    // The deadline is set before each wait, so the time spent sending adds to each period.
    const Clock::SteadyTime due = mClock.SteadyNow() + kPeriod;
    {
      std::unique_lock<std::mutex> lock(mLoopLock);
      while (!mStop.load() && mClock.SteadyNow() < due) mLoopCond.wait_for(lock, std::chrono::milliseconds(100));
    }
    // Rechecked after the wait so that a stop during the wait sends no last frame.
    if (mStop.load()) break;
    const Frame frame = CurrentFrame();
    mSerial.SendMessage(frame.data(), static_cast<int>(frame.size()));
  }
}
