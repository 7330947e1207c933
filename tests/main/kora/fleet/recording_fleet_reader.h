// A fleet reader for the transport tests: keeps every delivery and answers
// with the next length of a script (then 1).
#ifndef TESTS_MAIN_KORA_FLEET_RECORDING_FLEET_READER_H_
#define TESTS_MAIN_KORA_FLEET_RECORDING_FLEET_READER_H_

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/fleet/fleet_reader.h"

class RecordingFleetReader : public FleetReader {
 public:
  // Keeps every delivery, then pops the front of the script as the answer; once the script is used
  // up, every call returns 1.
  int OnReadSerial(const char* data, unsigned len) override {
    std::lock_guard<std::mutex> lock(mLock);
    mDeliveries.emplace_back(data, len);
    if (mAnswers.empty()) return 1;
    const int next = mAnswers.front();
    mAnswers.pop_front();
    return next;
  }
  // Replaces any unused part of the script rather than appending to it.
  void Answer(std::deque<int> answers) {
    std::lock_guard<std::mutex> lock(mLock);
    mAnswers = std::move(answers);
  }
  std::vector<std::string> Deliveries() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mDeliveries;
  }
  // Joins all deliveries in order, so a test can wait for the whole stream however the reads split
  // it.
  std::string Bytes() const {
    std::lock_guard<std::mutex> lock(mLock);
    std::string all;
    for (const std::string& part : mDeliveries) all += part;
    return all;
  }

 private:
  // Mutable so the const accessors can lock; it guards both the script and the deliveries against
  // concurrent reads.
  mutable std::mutex mLock;
  std::deque<int> mAnswers;
  std::vector<std::string> mDeliveries;
};

#endif  // TESTS_MAIN_KORA_FLEET_RECORDING_FLEET_READER_H_
