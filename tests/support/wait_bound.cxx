#include "tests/support/wait_bound.h"

#include <cmath>
#include <cstdlib>

namespace {
constexpr std::chrono::milliseconds kBaseBound = std::chrono::minutes(2);
// Beyond this a bound means "forever" anyway; the cap keeps the product in
// range.
constexpr double kLargestScale = 1000.0;
}  // namespace

double TestTimeScale() {
  const char* text = std::getenv("KORA7_TEST_TIME_SCALE");
  if (text == nullptr || text[0] == '\0') return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(scale) || scale <= 0.0) return 1.0;
  return scale < kLargestScale ? scale : kLargestScale;
}

std::chrono::milliseconds WaitBound() {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(kBaseBound.count()) * TestTimeScale()));
}
