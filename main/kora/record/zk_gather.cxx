/*
 * Builds the clip overlay's record. ZkGatherer::Gather assembles a local ZKRealTime from the
 * version, the serial, the shared board and the clock, then copies it whole into the caller's
 * record under RecordMutex. ReadZkRealTime takes the same lock, so when the record is zkRealTime a
 * reader gets one complete gather. EventText picks the first rule in kEvents that matches the
 * board state. The impact mark's start time lives in the gatherer under its own mMutex, and
 * ZkGather feeds one process-wide gatherer with the process's sources.
 */
#include "main/kora/record/zk_gather.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "main/kora/base/text_copy.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/version.h"

ZKRealTime zkRealTime = {};

namespace {

std::mutex& RecordMutex() {
  static std::mutex* mutex = new std::mutex();  // never destroyed: threads may gather at exit
  return *mutex;
}

template <size_t N>
void CopyUpper(char (&field)[N], const std::string& text) {
  // The uppercase pass covers the whole field, including the terminator and the padding. toupper
  // leaves zero bytes as zero, and the unsigned char cast keeps negative chars defined.
  CopyText(field, text.c_str());
  for (char& c : field) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The monitoring events by priority: the first that applies shows.
struct EventRule {
  enum Source { kPfid, kPsr, kImpact, kCovered } source;
  uint32_t bits;
  const char* text;
};

// Array order is priority. If pfid has bits of both 0x60 and 0x0C, DROWSINESS shows. A psr word
// with 2 and 8 shows MOBILE USE. Impact outranks CAM BLOCK, and NO SEATBELT comes last. bits is
// ignored for the impact and covered rules.
constexpr EventRule kEvents[] = {
    {EventRule::kPfid, 0x60, "DROWSINESS"},  {EventRule::kPfid, 0x0C, "DISTRACTION"},
    {EventRule::kPfid, 0x600, "YAWNING"},    {EventRule::kPsr, 2, "MOBILE USE"},
    {EventRule::kPsr, 4, "SMOKING"},         {EventRule::kImpact, 0, "IMPACT"},
    {EventRule::kCovered, 0, "CAM BLOCK"},   {EventRule::kPsr, 8, "NO SEATBELT"},
};

}  // namespace

ZKRealTime ReadZkRealTime() {
  std::lock_guard<std::mutex> lock(RecordMutex());
  return zkRealTime;
}

const char* ZkGatherer::EventText(unsigned pfid, uint32_t psr, bool impact, bool covered) {
  for (const EventRule& rule : kEvents) {
    bool applies = false;
    switch (rule.source) {
      case EventRule::kPfid:
        applies = (pfid & rule.bits) != 0;
        break;
      case EventRule::kPsr:
        applies = (psr & rule.bits) != 0;
        break;
      case EventRule::kImpact:
        applies = impact;
        break;
      case EventRule::kCovered:
        applies = covered;
        break;
    }
    if (applies) return rule.text;
  }
  return "";
}

void ZkGatherer::Gather(const DrivingDataSources& sources, ZKRealTime* record) {
  if (record == nullptr) return;
  // Starting from a zeroed record means fields not set stay zero or empty, such as the position
  // without a GPS fix or the driver when Driver fails.
  ZKRealTime gathered{};
  CopyUpper(gathered.version, KORA_VERSION);
  CopyUpper(gathered.serial, sources.Serial());

  if (SharedData* board = sources.board()) {
    gathered.speed = static_cast<int32_t>(board->GetSpeed());
    std::string driver;
    if (sources.Driver(driver)) CopyUpper(gathered.driver, driver);
    TagPSRResult psr{};
    board->GetPsr(psr);
    const bool impact = board->GetOSDGsen();
    // Only the first word of the psr result is consulted.
    CopyText(gathered.event, EventText(board->GetPfid(), psr.word[0], impact, board->GetCameraCovered()));
    if (board->GpsValid.load()) board->GetLaLongitude(gathered.latitude, gathered.longitude);
    // The G-sensor's mark shows for about five seconds from the first
    // gather that saw it.
    std::lock_guard<std::mutex> lock(mMutex);
    // Trace: impact first seen at t=0 stores 0, and t=3 leaves it alone. At t=5.1 the mark is
    // lowered and the time reset. That gather still shows IMPACT, because impact was read before
    // the mark was lowered.
    if (!impact) {
      mImpactSeen.reset();
    } else if (!mImpactSeen) {
      mImpactSeen = mClock.SteadyNow();
    } else if (mClock.SteadyNow() - *mImpactSeen > kImpactShown) {
      board->SetOSDGsen(false);
      mImpactSeen.reset();
    }
  }

  // The wall time comes from mClock, so a test controls the date. If localtime_r fails, the date
  // fields stay zero.
  const std::time_t now = std::chrono::system_clock::to_time_t(mClock.WallNow());
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    gathered.year = local.tm_year + 1900;
    gathered.month = local.tm_mon + 1;
    gathered.day = local.tm_mday;
    gathered.hour = local.tm_hour;
    gathered.minute = local.tm_min;
    gathered.second = local.tm_sec;
  }
  std::lock_guard<std::mutex> lock(RecordMutex());
  *record = gathered;
}

void ZkGather(ZKRealTime* record) {
  static ZkGatherer* gatherer = new ZkGatherer();  // never destroyed: the sub-stream thread may gather at exit
  gatherer->Gather(DrivingDataSources::Process(), record);
}
