/*
 * Formats each message into a fixed buffer and hands it to whichever sink is bound at that moment,
 * standard output by default.
 */
#include "interlock/common/interlock_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Messages longer than this are cut; the layer's lines are short.
constexpr size_t kMessageSize = 1024;

void PrintToStdout(const char* message) {
  std::fputs(message, stdout);
  std::fflush(stdout);
}

std::atomic<InterlockLog::Sink> gSink{&PrintToStdout};

}  // namespace

InterlockLog::Sink InterlockLog::SetSink(Sink sink) {
  Sink before = gSink.exchange(sink != nullptr ? sink : &PrintToStdout);
  // The default comes back as null, so passing the result to SetSink restores the earlier binding.
  return before == &PrintToStdout ? nullptr : before;
}

void InterlockLog::Print(const char* format, ...) {
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1023 characters plus the terminator.
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  gSink.load()(message);
}
