/*
 * Keeps up to kMaxSamples durations of each of the three kinds, with a full count and maximum, and
 * turns them into one line of median, p99 and max in milliseconds. Every Add and Clear runs under
 * the object's lock, and Text sorts copies of the samples under that lock too.
 */
#include "main/kora/record/record_timings.h"

#include <algorithm>
#include <cstdio>

constexpr size_t RecordTimings::kMaxSamples;

namespace {

double Ms(RecordTimings::Duration value) { return std::chrono::duration<double, std::milli>(value).count(); }

// The value below which `fraction` of the sorted `values` lie.
RecordTimings::Duration Rank(const std::vector<RecordTimings::Duration>& sorted, double fraction) {
  // The index is the fraction of the size, rounded down and capped at the last element: 10 samples
  // give index 5 for 0.5 and 9 for 0.99. Text only calls this with lists that have samples.
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
  return sorted[index];
}

}  // namespace

void RecordTimings::Samples::Add(Duration value) {
  // A negative duration counts as zero.
  if (value < Duration::zero()) value = Duration::zero();
  ++count;
  max = std::max(max, value);
  // Past the cap, count and max still grow, so the median covers only the first samples.
  if (values.size() < kMaxSamples) values.push_back(value);
}

void RecordTimings::AddPacketAge(Duration age) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAges.Add(age);
}

void RecordTimings::AddFlush(Duration took) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFlushes.Add(took);
}

void RecordTimings::AddTakeOver(Duration took) {
  std::lock_guard<std::mutex> lock(mMutex);
  mTakeOvers.Add(took);
}

std::string RecordTimings::Figures(const char* what, const Samples& samples, bool withP99) {
  // The sort works on a copy, so the stored order stays as it is.
  std::vector<Duration> sorted = samples.values;
  std::sort(sorted.begin(), sorted.end());
  char text[160];
  if (withP99) {
    std::snprintf(text, sizeof(text), "%s %zu median %.1f ms p99 %.1f ms max %.1f ms", what, samples.count,
                  Ms(Rank(sorted, 0.5)), Ms(Rank(sorted, 0.99)), Ms(samples.max));
  } else {
    std::snprintf(text, sizeof(text), "%s %zu median %.1f ms max %.1f ms", what, samples.count, Ms(Rank(sorted, 0.5)),
                  Ms(samples.max));
  }
  return text;
}

std::string RecordTimings::Text() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (mAges.count > 0) add(Figures("packets queued->written", mAges, true));
  if (mFlushes.count > 0) add(Figures("card flushes", mFlushes, false));
  if (mTakeOvers.count > 0) add(Figures("take-overs", mTakeOvers, false));
  return text;
}

void RecordTimings::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mAges = Samples();
  mFlushes = Samples();
  mTakeOvers = Samples();
}
