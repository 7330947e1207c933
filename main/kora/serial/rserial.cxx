/*
 * Serial line on Boost.Asio. Start opens and configures the port, arms a deadline timer that never
 * expires, and runs the io_context on a worker thread. Reads issued with AsyncReadSome or
 * AsyncReadBytes are chained from their handlers through the OnReadSome and OnReadBytes hooks,
 * while the deadline drives OnTimeout ticks. Read errors retry after a doubling delay. Writes are
 * blocking calls on the native descriptor under mPortLock. Stop halts the io_context, joins the
 * worker and closes the port, draining the handlers that were cancelled.
 */
#include "main/kora/serial/rserial.h"

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "platform/path_root.h"

namespace {
constexpr char kSource[] = "serial/rserial";
// Thread names may hold 15 characters plus the terminator, so a 20-character name keeps its first
// 15.
constexpr size_t kThreadNameMax = 15;
constexpr size_t kLogTextSize = 10000;

using Clock = boost::asio::steady_timer::clock_type;
using std::chrono::milliseconds;

// Line speeds by baud rate: Asio's own table stops short of some the
// micro-controller lines use (1,500,000).
struct Speed {
  int baud;
  speed_t code;
};
// A baud rate not in this table makes SetLineSpeed fail with invalid_argument. For example, 250000
// stops Start at the "baud rate" step.
const Speed kSpeeds[] = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {921600, B921600},   {1000000, B1000000},
    {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

boost::system::error_code SetLineSpeed(int fd, int baud) {
  for (const Speed& speed : kSpeeds) {
    if (speed.baud != baud) continue;
    termios line;
    // cfsetspeed sets both the input and the output speed. errno is captured from whichever call
    // failed first.
    if (tcgetattr(fd, &line) != 0 || cfsetspeed(&line, speed.code) != 0 || tcsetattr(fd, TCSANOW, &line) != 0) {
      return boost::system::error_code(errno, boost::system::system_category());
    }
    return boost::system::error_code();
  }
  return boost::asio::error::invalid_argument;
}
}  // namespace

RSerial::RSerial(const char* name)
    : mReadBuffer(kBufferSize, 0),
      mPort(mIo),
      mDeadline(mIo),
      mName(name != nullptr ? name : "RSerial"),
      mRetryTimer(mIo) {}

RSerial::~RSerial() {
  // A subclass stops in its own destructor; this only catches a worker
  // that was never stopped, so that it cannot outlive the object.
  Halt();
  JoinWorker();
}

int RSerial::Start(const char* port, int baud) {
  if (port == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mPortLock);
  // A second Start is refused while the port is open or an earlier worker has not been joined.
  if (mPort.is_open() || mWorker.joinable()) return 0;

  boost::system::error_code error;
  mPort.open(PathRoot::Resolve(port), error);
  if (error) {
    std::printf("error : port_->open() failed...com_port_name=%s, e=%s\n", port, error.message().c_str());
    std::fflush(stdout);
    return 0;
  }
  using boost::asio::serial_port_base;
  const char* option = nullptr;
  // Options are applied in order, and the first failure is logged by name before the port is
  // closed again.
  if ((error = SetLineSpeed(mPort.native_handle(), baud))) {
    option = "baud rate";
  } else if (mPort.set_option(serial_port_base::character_size(8), error)) {
    option = "character size";
  } else if (mPort.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), error)) {
    option = "stop bits";
  } else if (mPort.set_option(serial_port_base::parity(serial_port_base::parity::none), error)) {
    option = "parity";
  } else if (mPort.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), error)) {
    option = "flow control";
  }
  if (option != nullptr) {
    KORA_ERROR_LINE(kSource, "%s: set_option %s (%d): %s", port, option, baud, error.message().c_str());
    mPort.close(error);
    return 0;
  }

  // A previous Stop leaves the io_context stopped, and run would return at once without this
  // restart.
  mIo.restart();
  mErrorStreak = 0;
  mRetryDelay = kRetryDelayMin;
  // The first wait is parked at the far future, so no tick fires until a read pushes the deadline.
  mDeadline.expires_at(Clock::time_point::max());
  mDeadline.async_wait([this](const boost::system::error_code& e) { CheckDeadline(e); });
  mOpen.store(true, std::memory_order_release);
  // The worker starts last, after the port, the timers and mOpen are all set.
  mWorker = std::thread([this] { RunWorker(); });
  return 1;
}

void RSerial::Stop() {
  Halt();
  JoinWorker();
}

void RSerial::Halt() { mIo.stop(); }

void RSerial::JoinWorker() {
  if (mWorker.joinable()) {
    // A thread cannot join itself, so a stop from inside a handler detaches instead.
    if (std::this_thread::get_id() == mWorker.get_id()) {
      // Stopped from one of its own handlers: the run loop returns once
      // this handler does.
      mWorker.detach();
    } else {
      mWorker.join();
    }
  }
  ClosePort();
}

void RSerial::ClosePort() {
  {
    std::lock_guard<std::mutex> lock(mPortLock);
    // Closing under mPortLock means a write in progress finishes first, and later writes find the
    // port closed.
    mOpen.store(false, std::memory_order_release);
    boost::system::error_code ignored;
    mDeadline.cancel();
    mRetryTimer.cancel();
    if (mPort.is_open()) mPort.close(ignored);
  }
  // The worker has ended (or is this thread, leaving its last handler): the
  // cancelled operations' handlers run here and find the port closed, so a
  // later Start begins with nothing pending.
  if (mWorkerId.load() != std::this_thread::get_id()) {
    // poll runs the cancelled handlers without blocking, and stop leaves the io_context stopped so
    // that Start's restart is required.
    mIo.restart();
    mIo.poll();
    mIo.stop();
  }
}

void RSerial::RunWorker() {
  const std::string threadName = mName.substr(0, kThreadNameMax);
  pthread_setname_np(pthread_self(), threadName.c_str());
  mWorkerId.store(std::this_thread::get_id());
  // The work guard keeps run from returning while nothing is pending, such as between a failed
  // read and its retry. run returns only on stop.
  auto work = boost::asio::make_work_guard(mIo);
  for (;;) {
    try {
      // An exception from a handler leaves run. It is logged and run is entered again, and only a
      // normal return ends the loop.
      mIo.run();
      break;
    } catch (const std::exception& e) {
      KORA_ERROR_LINE(kSource, "%s: handler failed: %s", mName.c_str(), e.what());
    }
  }
  // Clearing the id lets ClosePort, called from any thread afterwards, drain the handlers.
  mWorkerId.store(std::thread::id());
}

// --- Reading ----------------------------------------------------------------

void RSerial::PushDeadline() {
  // Each read measures its timeout from its own issue, so while data keeps arriving the deadline
  // keeps moving and never fires.
  mDeadline.expires_after(milliseconds(mReadTimeoutMs));
  mDeadline.async_wait([this](const boost::system::error_code& e) { CheckDeadline(e); });
}

void RSerial::AsyncReadSome() {
  if (!mPort.is_open()) return;
  // A read issued after an error completes nothing: the deadline keeps
  // running so that the tick goes on while the line is gone.
  if (mErrorStreak == 0) PushDeadline();
  mPort.async_read_some(boost::asio::buffer(mReadBuffer),
                        [this](const boost::system::error_code& e, size_t n) { HandleReadSome(e, n); });
}

void RSerial::AsyncReadBytes(unsigned n) {
  if (!mPort.is_open()) return;
  if (mErrorStreak == 0) PushDeadline();
  // The count is clamped to the buffer. A count of 0 issues a zero-length read, which completes at
  // once.
  const size_t count = std::min<size_t>(n, kBufferSize);
  boost::asio::async_read(mPort, boost::asio::buffer(mReadBuffer.data(), count), boost::asio::transfer_all(),
                          [this](const boost::system::error_code& e, size_t got) { HandleReadBytes(e, got); });
}

void RSerial::HandleReadSome(const boost::system::error_code& error, size_t count) {
  // Handlers that run after the close return without issuing another read, which ends the chain.
  if (!mPort.is_open()) return;
  if (!error) {
    NoteReadSuccess(count);
    OnReadSome(static_cast<unsigned>(count));
    AsyncReadSome();
    return;
  }
  // A cancelled read ends the chain here without a retry.
  if (error == boost::asio::error::operation_aborted) {
    DeviceDebug::Print(DeviceDebug::White, "handle_read Exception: %s\n%s\n", error.message().c_str(), "");
    return;
  }
  NoteReadError(error);
  // The retry delay doubles after each error: min, 2×min, 4×min, and so on, until kRetryDelayMax
  // caps it. A successful read restores the minimum.
  mRetryTimer.expires_after(mRetryDelay);
  mRetryTimer.async_wait([this](const boost::system::error_code& e) {
    if (!e && mPort.is_open()) AsyncReadSome();
  });
  mRetryDelay = std::min(mRetryDelay * 2, kRetryDelayMax);
}

void RSerial::HandleReadBytes(const boost::system::error_code& error, size_t count) {
  if (!mPort.is_open()) return;
  if (!error) {
    NoteReadSuccess(count);
    // The hook's return value is the size of the next read.
    AsyncReadBytes(OnReadBytes(static_cast<unsigned>(count)));
    return;
  }
  if (error == boost::asio::error::operation_aborted) {
    DeviceDebug::Print(DeviceDebug::White, "handle_read Exception: %s\n%s\n", error.message().c_str(), "");
    return;
  }
  NoteReadError(error);
  // The zero-length read completes at once, so the subclass's
  // OnReadBytes(0) chooses the next count; it waits out the retry delay
  // first, so a line that stays gone costs a read a second, not a spin.
  mRetryTimer.expires_after(mRetryDelay);
  mRetryTimer.async_wait([this](const boost::system::error_code& e) {
    if (!e && mPort.is_open()) AsyncReadBytes(0);
  });
  mRetryDelay = std::min(mRetryDelay * 2, kRetryDelayMax);
}

void RSerial::NoteReadError(const boost::system::error_code& error) {
  // Only the first error of a streak is logged, which keeps a dead line from flooding the output.
  if (mErrorStreak++ == 0) {
    DeviceDebug::Print(DeviceDebug::White, "handle_read Exception !operation_aborted: %s\n%s\n",
                       error.message().c_str(), "");
  }
}

void RSerial::NoteReadSuccess(size_t count) {
  // The zero-length retry read succeeds with 0 bytes. It does not count as recovery, so the streak
  // and the growing delay continue until real data arrives.
  if (count == 0 || mErrorStreak == 0) return;
  DeviceDebug::Print(DeviceDebug::White, "%s: the line reads again after %u read errors%s\n", mName.c_str(),
                     mErrorStreak, "");
  mErrorStreak = 0;
  mRetryDelay = kRetryDelayMin;
}

void RSerial::CheckDeadline(const boost::system::error_code& error) {
  // A wait cancelled by a push or a close arrives with an error and simply ends. The push has
  // already issued its own wait.
  if (!mPort.is_open() || error) return;
  const Clock::time_point now = Clock::now();
  // A wait that completed just before a push moved the expiry later arrives early without an
  // error. It returns, since the pushed wait is already pending.
  if (now < mDeadline.expiry()) return;
  // OnTimeout returns the next tick in milliseconds, or 0 to park the deadline until a read pushes
  // it. The base class's 1000 ticks every second while no reads arrive.
  const int next = OnTimeout();
  if (next != 0) {
    mDeadline.expires_at(now + milliseconds(next));
  } else {
    mDeadline.expires_at(Clock::time_point::max());
  }
  mDeadline.async_wait([this](const boost::system::error_code& e) { CheckDeadline(e); });
}

void RSerial::CancelReadTimer() {
  // The rearm is posted so the deadline changes on the worker thread, alongside its handlers,
  // instead of on the caller's thread.
  boost::asio::post(mIo, [this] {
    if (!mPort.is_open()) return;
    // Despite the name, this rearms the deadline kRearmDelay from now rather than cancelling it.
    mDeadline.expires_after(kRearmDelay);
    mDeadline.async_wait([this](const boost::system::error_code& e) { CheckDeadline(e); });
  });
}

int RSerial::OnReadSome(unsigned count) {
  // The zero-filled copy is printed up to its first zero byte.
  char text[kLogTextSize] = {};
  std::memcpy(text, mReadBuffer.data(), std::min<size_t>(count, kBufferSize));
  DeviceDebug::Print(DeviceDebug::White, "%s%s\n", text, "");
  return 0;
}

unsigned RSerial::OnReadBytes(unsigned count) {
  OnReadSome(count);
  // By default the next read is a single byte.
  return 1;
}

int RSerial::OnTimeout() { return 1000; }

// --- Writing ----------------------------------------------------------------

int RSerial::WriteSome(const std::string& text) {
  // Texts longer than INT32_MAX bytes are cut to that length.
  const int length = static_cast<int>(std::min<size_t>(text.size(), static_cast<size_t>(INT32_MAX)));
  return WriteSome(reinterpret_cast<const unsigned char*>(text.data()), length);
}

int RSerial::WriteSome(const unsigned char* data, const int& len) {
  if (data == nullptr || len <= 0) return 0;
  // The lock is held for the whole write, so concurrent writers never interleave and ClosePort
  // waits for the write to end.
  std::lock_guard<std::mutex> lock(mPortLock);
  if (!mPort.is_open()) return 0;
  const int fd = mPort.native_handle();
  int sent = 0;
  while (sent < len) {
    // A length of 2×kWriteChunk+22 goes out as two full chunks, each followed by tcdrain, and then
    // 22 bytes with no drain.
    const size_t chunk = std::min<size_t>(kWriteChunk, static_cast<size_t>(len - sent));
    size_t done = 0;
    while (done < chunk) {
      const ssize_t n = ::write(fd, data + sent + done, chunk - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      // An interrupted write is retried. A full output buffer waits up to kWriteStall for room.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd)) continue;
      // Any other failure, or a write of 0 bytes (reported as EIO), ends the call and returns the
      // count sent so far.
      const int cause = n < 0 ? errno : EIO;
      KORA_ERROR_LINE(kSource, "%s: write ends after %d of %d bytes: %s", mName.c_str(),
                      sent + static_cast<int>(done), len, std::strerror(cause));
      return sent + static_cast<int>(done);
    }
    sent += static_cast<int>(chunk);
    if (chunk == kWriteChunk) tcdrain(fd);
  }
  return sent;
}

bool RSerial::WaitWritable(int fd) {
  pollfd entry = {fd, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&entry, 1, static_cast<int>(kWriteStall.count()));
    // A ready descriptor without POLLOUT, such as one reporting only an error or a hangup, counts
    // as not writable.
    if (ready > 0) return (entry.revents & POLLOUT) != 0;
    if (ready == 0) {
      // Setting ETIMEDOUT lets the caller's message name the stall rather than EAGAIN.
      errno = ETIMEDOUT;
      return false;
    }
    // An interrupted poll restarts with the full kWriteStall timeout.
    if (errno != EINTR) return false;
  }
}
