// Looking into a board run's texts (the account, kora7's console, a peer's
// log): whether a part is there, how often, and in what order.
#ifndef TESTS_SIM_SCENARIOS_ACCOUNT_TEXT_H_
#define TESTS_SIM_SCENARIOS_ACCOUNT_TEXT_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace account_text {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The lines of `text` that hold any of `parts`, each with its newline: what
// a failed check shows of a long console.
inline std::string LinesWith(const std::string& text, const std::vector<std::string>& parts) {
  std::string lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    for (const std::string& part : parts) {
      if (Has(line, part)) {
        lines += line.back() == '\n' ? line : line + "\n";
        break;
      }
    }
    start = end;
  }
  return lines;
}

// Each of `parts` appears in `text`, in this order.
inline ::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "\"" << part << "\" missing or out of order";
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

// A line of the account with its time: on the scenario clock, or since the
// board's start ("start +").
struct TimedLine {
  bool sinceStart = false;
  double at = 0;
  std::string text;
};

// The timed lines of an account (the runner's own "sim:" lines left out).
inline std::vector<TimedLine> TimedLines(const std::string& account) {
  std::vector<TimedLine> lines;
  size_t begin = 0;
  while (begin < account.size()) {
    size_t end = account.find('\n', begin);
    if (end == std::string::npos) end = account.size();
    const std::string line = account.substr(begin, end - begin);
    begin = end + 1;
    const size_t split = line.find(" s  ");
    if (split == std::string::npos || line.rfind("sim:", 0) == 0) continue;
    TimedLine timed;
    std::string time = line.substr(0, split);
    timed.sinceStart = time.rfind("start +", 0) == 0;
    if (timed.sinceStart) time = time.substr(7);
    try {
      timed.at = std::stod(time);
    } catch (const std::exception&) {
      continue;
    }
    timed.text = line.substr(split + 4);
    lines.push_back(timed);
  }
  return lines;
}

// Whether `a` came before `b` on the board's time: a line since the board's
// start before any line on the scenario clock.
inline bool Before(const TimedLine& a, const TimedLine& b) {
  if (a.sinceStart != b.sinceStart) return a.sinceStart;
  return a.at < b.at;
}

// Each of `parts` is told at a time no earlier than the part before it. A
// live account prints each poll's lines as the poll finds them, so a source
// read late (the disk audio on a loaded machine) can put an earlier line
// below a later one: this checks the order of the lines' own times.
inline ::testing::AssertionResult InTimeOrder(const std::string& account, const std::vector<std::string>& parts) {
  const std::vector<TimedLine> lines = TimedLines(account);
  const TimedLine* previous = nullptr;
  for (const std::string& part : parts) {
    const TimedLine* found = nullptr;
    for (const TimedLine& line : lines) {
      if (Has(line.text, part) && (previous == nullptr || !Before(line, *previous))) {
        found = &line;
        break;
      }
    }
    if (found == nullptr) {
      return ::testing::AssertionFailure() << "\"" << part << "\" missing"
                                           << (previous != nullptr ? " or told before \"" + previous->text + "\"" : "");
    }
    previous = found;
  }
  return ::testing::AssertionSuccess();
}

// `told` holds the lines of `expected`, each at its time within `tolerance`
// seconds, and no other.
inline ::testing::AssertionResult SameLines(const std::string& expected, const std::string& told, double tolerance) {
  std::vector<TimedLine> left = TimedLines(told);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  bool failed = false;
  for (const TimedLine& line : TimedLines(expected)) {
    auto match = left.end();
    for (auto it = left.begin(); it != left.end(); ++it) {
      if (it->text == line.text && it->sinceStart == line.sinceStart && std::abs(it->at - line.at) <= tolerance) {
        match = it;
        break;
      }
    }
    if (match == left.end()) {
      if (!failed) result = ::testing::AssertionFailure();
      failed = true;
      result << "missing at " << (line.sinceStart ? "start +" : "") << line.at << " s: " << line.text << "\n";
      continue;
    }
    left.erase(match);
  }
  for (const TimedLine& line : left) {
    if (!failed) result = ::testing::AssertionFailure();
    failed = true;
    result << "not expected at " << (line.sinceStart ? "start +" : "") << line.at << " s: " << line.text << "\n";
  }
  return result;
}

}  // namespace account_text

#endif  // TESTS_SIM_SCENARIOS_ACCOUNT_TEXT_H_
