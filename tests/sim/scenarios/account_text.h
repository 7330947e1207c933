// Looking into a board run's texts (the account, kora7's console, a peer's
// log): whether a part is there, how often, and in what order.
#ifndef TESTS_SIM_SCENARIOS_ACCOUNT_TEXT_H_
#define TESTS_SIM_SCENARIOS_ACCOUNT_TEXT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace account_text {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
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

}  // namespace account_text

#endif  // TESTS_SIM_SCENARIOS_ACCOUNT_TEXT_H_
