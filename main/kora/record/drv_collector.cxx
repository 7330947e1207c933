/*
 * Runs a thread that wakes on steady-clock deadlines 100 ms apart, counted from the moment Start
 * records in mOrigin. On each wake it builds a zeroed 120-byte record, stamps it with the wall
 * clock and fills it from the shared board and settings. It then passes the record to the sink.
 * SetGsenEvent may come from any thread, and the next Collect consumes its flag. OnDestroy sets
 * mStop under mMutex and notifies mWake, which ends both WaitUntil and Run.
 */
#include "main/kora/record/drv_collector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/record/driving_data_sources.h"
#include "main/kora/record/drv_format.h"
#include "main/kora/record/drv_record.h"
#include "main/kora/state/shared_data.h"

namespace df = drvformat;

constexpr std::chrono::milliseconds DRVCollector::kPeriod;

namespace {
// Behind by more than this (a stalled process), the pace starts again from
// now instead of sampling the missed periods back to back.
constexpr auto kMaxLag = std::chrono::seconds(1);

// Pfid event bits.
constexpr unsigned kPfidDrowsy = 0x20 | 0x40;
constexpr unsigned kPfidDistracted = 0x04 | 0x08;
// First Psr word.
constexpr uint32_t kPsrPhone = 0x02;
constexpr uint32_t kPsrSmoking = 0x04;
constexpr uint32_t kPsrSeatbelt = 0x08;
// Error-code bits 2, 3, 4 become status bits 0, 1, 2.
constexpr int kErrorBitsShift = 2;
constexpr int kErrorBitsMask = 0x07;

template <typename T>
T Clamp(long long value, long long low, long long high) {
  // Clamps in long long before narrowing, so a speed of 300 becomes 255 instead of wrapping to 44.
  return static_cast<T>(std::min(std::max(value, low), high));
}

// Copies the double's bits into an integer so they are written little-endian whatever the host
// order is.
void PutDouble(uint8_t* out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  bytecodec::PutLe64(out, bits);
}

// The range is symmetric, so -40000 becomes -32767, not -32768.
void PutAxis(uint8_t* out, int value) { bytecodec::PutLe16(out, static_cast<uint16_t>(Clamp<int16_t>(value, -32767, 32767))); }
}  // namespace

DRVCollector::DRVCollector() : DRVCollector(Clock::System(), Sink()) {}

DRVCollector::DRVCollector(const Clock& clock, Sink sink) : mClock(clock), mSink(std::move(sink)) {
  // An empty sink, which the default constructor passes, sends records to the DRVRecord writer.
  if (!mSink) mSink = [](__vbuffer_type* rec) { DRVRecord::Instance()->DRVPut(rec); };
  OnCreate();
}

DRVCollector::~DRVCollector() { OnDestroy(); }

int DRVCollector::OnCreate() {
  SetClassname("DRVCollectTh");
  return 0;
}

void DRVCollector::OnDestroy() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The flag is set under the mutex so the waiter cannot test it and then sleep past this
    // notify.
    mStop.store(true);
  }
  mWake.notify_all();
  if (IsRunning()) StopUntilExit();
}

int DRVCollector::Start(int policy, int priority) {
  // Refuses a second start. mOrigin is set before the thread exists, so Run can read it.
  if (IsRunning()) return -1;
  mOrigin = mClock.SteadyNow();
  return DeviceThread::Start(policy, priority);
}

void DRVCollector::SetGsenEvent() { mImpact.store(true); }

bool DRVCollector::WaitUntil(Clock::SteadyTime deadline) {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStop.load()) {
    const Clock::SteadyTime now = mClock.SteadyNow();
    if (now >= deadline) return true;
    // The clock may be one a test drives: look at it again at least once a
    // period.
    const auto left = std::min<std::chrono::steady_clock::duration>(deadline - now, kPeriod);
    // The predicate ends the wait early only on stop. A timeout or a spurious wake loops back to
    // read the clock again.
    mWake.wait_for(lock, left, [this] { return mStop.load(); });
  }
  return false;
}

void DRVCollector::Run() {
  Clock::SteadyTime next = mOrigin;
  while (!mStop.load()) {
    // Each deadline advances from the previous deadline, not from now, so one late wake does not
    // delay the later ones.
    next += kPeriod;
    if (!WaitUntil(next)) break;
    // After a 3 s stall the deadline is reset to now, so the missed periods are dropped instead of
    // being sampled thirty times back to back.
    if (mClock.SteadyNow() - next > kMaxLag) next = mClock.SteadyNow();
    Sample();
  }
}

void DRVCollector::Sample() {
  // The record is zeroed on the stack, so fields Collect skips read as zero, and the pointer is
  // valid only during the sink call.
  uint8_t bytes[df::kRecordSize] = {};
  const auto since = mClock.WallNow().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  __vbuffer_type rec{};
  rec.virt = bytes;
  rec.size = sizeof(bytes);
  // For example, 1234567 µs gives tv_sec 1 and tv_usec 234567, which is stored below as 234 ms.
  rec.time.tv_sec = static_cast<time_t>(micros / 1000000);
  rec.time.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  Collect(&rec);
  mSink(&rec);
}

void DRVCollector::Collect(__vbuffer_type* rec) {
  uint8_t* out = rec->virt;
  // The wall time of the sample.
  const df::DrvTime time = df::LocalDrvTime(rec->time.tv_sec);
  bytecodec::PutLe32(out + df::kRecTime, time.seconds);
  bytecodec::PutLe16(out + df::kRecOffset, static_cast<uint16_t>(time.offsetMinutes));
  out[df::kRecDaylight] = time.daylight;
  bytecodec::PutLe16(out + df::kRecMillis, static_cast<uint16_t>(rec->time.tv_usec / 1000));
  // exchange clears the mark as it reads it, so several impacts between two samples mark one
  // record.
  out[df::kRecImpact] = mImpact.exchange(false) ? 1 : 0;

  const DrivingDataSources sources = DrivingDataSources::Process();
  SharedData* board = sources.board();
  // Without a board only the time and impact fields are written, and the rest stay zero.
  if (board == nullptr) return;
  out[df::kRecSpeed] = Clamp<uint8_t>(board->GetSpeed(), 0, 255);
  bytecodec::PutLe16(out + df::kRecRpm, Clamp<uint16_t>(board->GetRpm(), 0, 65535));
  const unsigned pfid = board->GetPfid();
  out[df::kRecDrowsy] = (pfid & kPfidDrowsy) != 0 ? 1 : 0;
  out[df::kRecDistracted] = (pfid & kPfidDistracted) != 0 ? 1 : 0;
  TagPSRResult psr{};
  board->GetPsr(psr);
  out[df::kRecPhone] = (psr.word[0] & kPsrPhone) != 0 ? 1 : 0;
  out[df::kRecSmoking] = (psr.word[0] & kPsrSmoking) != 0 ? 1 : 0;
  out[df::kRecSeatbelt] = (psr.word[0] & kPsrSeatbelt) != 0 ? 1 : 0;
  // Value 2 needs both a recording board and voice recording in the settings. With no settings, a
  // recording board gives 1.
  const bool voice = sources.config() != nullptr && sources.config()->GetCalibConf()->DVR.VoiceRecording;
  out[df::kRecRecording] = board->GetRecord() ? (voice ? 2 : 1) : 0;

  out[df::kRecGpsValid] = board->GpsValid.load() ? 1 : 0;
  out[df::kRecSatellites] = Clamp<uint8_t>(board->GetSatellites(), 0, 255);
  double latitude = 0.0;
  double longitude = 0.0;
  board->GetLaLongitude(latitude, longitude);
  PutDouble(out + df::kRecLatitude, latitude);
  PutDouble(out + df::kRecLongitude, longitude);
  // Board bytes 40-55 as they lie: the course and the reserved double.
  const double course = board->GpsAux.load();
  const double reserved = board->Reserved48.load();
  // Copied in host byte order, unlike the latitude and longitude written little-endian above.
  std::memcpy(out + df::kRecGpsWords, &course, sizeof(course));
  std::memcpy(out + df::kRecGpsWords + sizeof(course), &reserved, sizeof(reserved));
  static_assert(sizeof(course) + sizeof(reserved) == df::kRecGpsWordsSize, "two doubles fill the GPS words");

  int x = 0;
  int y = 0;
  int z = 0;
  board->GetGsensor(x, y, z);
  PutAxis(out + df::kRecGsensor, x);
  PutAxis(out + df::kRecGsensor + 2, y);
  PutAxis(out + df::kRecGsensor + 4, z);
  // An error code of 0x1C shifts to 7 and sets status bits 0-2. The camera-covered bit is added
  // separately.
  uint8_t status = static_cast<uint8_t>((board->GetErrorCode() >> kErrorBitsShift) & kErrorBitsMask);
  if (board->GetCameraCovered()) status |= df::kStatusCameraCovered;
  out[df::kRecStatus] = status;
  out[df::kRecIgnition] = board->Ignition.load();
  out[df::kRecThermal] = board->ThermalState.load();
  // Divided by 100, then clamped: 12400 stores 124, and anything from 25600 up stores 255.
  out[df::kRecVolts] = Clamp<uint8_t>(board->PowerVoltage.load() / 100, 0, 255);
  bytecodec::PutLe16(out + df::kRecSnr, board->GpsSnrAvr.load());
}
