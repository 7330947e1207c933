/*
 * Builds colour-prefixed log lines and captures call stacks. Both Print overloads turn their
 * colour arguments into terminal codes with ColourCode and pass them to Emit. Emit builds the
 * whole line in a fixed stack buffer, hands the bare message to every attached sink under a shared
 * lock, and writes the line plus a reset code to standard output. Backtrace runs CaptureStack and
 * then PrintStack, which logs each frame through Print.
 */
#include "main/kora/base/device_debug.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "main/kora/base/log_sink.h"

namespace {

constexpr char kClassName[] = "device_debug.cxx";
constexpr char kReset[] = "\x1b[0m";
constexpr size_t kResetLength = sizeof(kReset) - 1;

std::shared_mutex& SinkMutex() {
  static std::shared_mutex* mutex = new std::shared_mutex();  // never destroyed: logging at exit
  return *mutex;
}

std::vector<LogSink*>& Sinks() {
  static std::vector<LogSink*>* sinks = new std::vector<LogSink*>();
  return *sinks;
}

// Colours 0 to 7 map to base+colour and anything else maps to base+9: Red (1) on base 30 gives 31,
// while Default (9) or -1 gives 39.
int ColourCode(int base, int colour) { return (colour >= 0 && colour <= 7) ? base + colour : base + 9; }

// Formats prefix + message + reset into a line buffer on the caller's stack,
// hands the message to the sinks and writes the line to standard output.
int Emit(const char* prefixFormat, int a, int b, int c, bool threeCodes, const char* format, va_list args) {
  char line[DeviceDebug::kLineSize];
  std::memset(line, 0, sizeof(line));
  char threadName[256] = {};
  // The name fills the last %s of each prefix format.
  pthread_getname_np(pthread_self(), threadName, sizeof(threadName));

  // Room for the reset code and the terminating NUL is kept at the end.
  const size_t limit = sizeof(line) - kResetLength - 1;
  int prefix = threeCodes ? std::snprintf(line, limit, prefixFormat, a, b, c, threadName)
                          : std::snprintf(line, limit, prefixFormat, a, threadName);
  // snprintf returns the untruncated length, so the result is clamped to what was written. With
  // the 4-byte reset code, limit is 2043 and the prefix takes at most 2042 bytes; a negative
  // result counts as 0.
  size_t length = std::min(static_cast<size_t>(prefix < 0 ? 0 : prefix), limit - 1);
  char* message = line + length;
  if (format != nullptr) {
    int written = std::vsnprintf(message, limit - length, format, args);
    // written is clamped the same way, so length stays at or below 2042 and the reset code and NUL
    // still fit in the 2048 bytes.
    if (written > 0) length += std::min(static_cast<size_t>(written), limit - length - 1);
  }

  {
    std::shared_lock<std::shared_mutex> lock(SinkMutex());
    // Sinks get only the message, still NUL-terminated by vsnprintf because the reset code is not
    // yet appended. The shared lock is what makes DetachSink wait for these calls.
    for (LogSink* sink : Sinks()) sink->WriteLog(message);
  }

  std::memcpy(line + length, kReset, kResetLength);
  length += kResetLength;
  line[length] = '\0';
  std::fwrite(line, 1, length, stdout);
  // The count covers prefix, message and reset code, but not the NUL.
  return static_cast<int>(length);
}

}  // namespace

DeviceDebug::DeviceDebug() { SetClassname(kClassName); }

int DeviceDebug::OnCreate() {
  SetClassname(kClassName);
  return 0;
}

void DeviceDebug::OnDestroy() {}

int DeviceDebug::Print(int colour, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = Emit("\x1b[%02dm[%s] ", ColourCode(30, colour), 0, 0, false, format, args);
  va_end(args);
  return length;
}

int DeviceDebug::Print(int bold, int foreground, int background, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = Emit("\x1b[%d;%02d;%02dm[%s] ", bold != 0 ? 1 : 22, ColourCode(30, foreground),
                          ColourCode(40, background), true, format, args);
  va_end(args);
  return length;
}

void DeviceDebug::CaptureStack(Stack* stack) {
  stack->count = 0;
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return;
  // unw_step runs before each frame is read, so CaptureStack's own frame is skipped and the first
  // entry is its caller. At most 48 frames are kept, and a failed context leaves count at 0.
  while (stack->count < Stack::kMaxFrames && unw_step(&cursor) > 0) {
    StackFrame& frame = stack->frames[stack->count++];
    unw_word_t ip = 0;
    unw_word_t sp = 0;
    unw_word_t offset = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    unw_get_reg(&cursor, UNW_REG_SP, &sp);
    frame.name[0] = '\0';
    // A failed lookup that leaves no text gives "?"; a truncated name is kept and NUL-terminated
    // below.
    if (unw_get_proc_name(&cursor, frame.name, sizeof(frame.name), &offset) != 0 && frame.name[0] == '\0') {
      std::strcpy(frame.name, "?");
    }
    frame.name[sizeof(frame.name) - 1] = '\0';
    frame.ip = ip;
    frame.sp = sp;
    frame.offset = offset;
  }
}

void DeviceDebug::PrintStack(const char* title, const Stack& stack) {
  Print(Bold, Red, Default, "%s:%s:%d: error: === %s ==================================%s\n", kClassName,
        "Backtrace", __LINE__, title != nullptr ? title : "", "");
  for (int i = 0; i < stack.count; ++i) {
    const StackFrame& frame = stack.frames[i];
    Print(Bold, Red, Default, "%s:%s:%d: error: 0x%016lx <%s+0x%lx>%s\n", kClassName, "Backtrace", __LINE__,
          static_cast<unsigned long>(frame.ip), frame.name, static_cast<unsigned long>(frame.offset), "");
  }
  Print(Bold, Red, Default, "%s:%s:%d: error: =========================================%s\n", kClassName,
        "Backtrace", __LINE__, "");
}

void DeviceDebug::Backtrace(const char* title) {
  Stack stack;
  CaptureStack(&stack);
  PrintStack(title, stack);
}

void DeviceDebug::AttachSink(LogSink* sink) {
  if (sink == nullptr) return;
  std::unique_lock<std::shared_mutex> lock(SinkMutex());
  // Null sinks are ignored, and a sink already in the list is not added again.
  if (std::find(Sinks().begin(), Sinks().end(), sink) == Sinks().end()) Sinks().push_back(sink);
}

void DeviceDebug::DetachSink(LogSink* sink) {
  std::unique_lock<std::shared_mutex> lock(SinkMutex());
  // Detaching a sink that is not attached changes nothing.
  Sinks().erase(std::remove(Sinks().begin(), Sinks().end(), sink), Sinks().end());
}
