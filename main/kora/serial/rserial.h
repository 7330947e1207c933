// RSerial: one serial port read asynchronously on a worker thread of its
// own, with a read time-out that doubles as the link's periodic tick.
//
// Reading continues by itself: every completed read hands its bytes (at the
// start of the read buffer) to a hook whose answer sizes the next read. When
// no read completes within the read time-out, OnTimeout runs and returns the
// delay to its next run (0: none until a read completes again). Writing is
// synchronous, from whichever thread calls WriteSome.
//
// The worker is a joinable thread named after the subclass. Stop ends it and
// joins it (when called from another thread); a subclass stops in its own
// destructor, as its hooks use its members. Start after Stop opens the port
// again. All handlers and hooks run on the worker, one at a time.
#ifndef MAIN_KORA_SERIAL_RSERIAL_H_
#define MAIN_KORA_SERIAL_RSERIAL_H_

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RSerial {
 public:
  static constexpr size_t kBufferSize = 8192;
  static constexpr size_t kWriteChunk = 256;
  static constexpr int kDefaultReadTimeoutMs = 1000;
  // CancelReadTimer puts the deadline this far ahead.
  static constexpr std::chrono::milliseconds kRearmDelay{2000};
  // A lasting read error (the line went away) is retried after this delay,
  // doubling up to kRetryDelayMax.
  static constexpr std::chrono::milliseconds kRetryDelayMin{100};
  static constexpr std::chrono::milliseconds kRetryDelayMax{1000};
  // A write that makes no progress for this long ends.
  static constexpr std::chrono::milliseconds kWriteStall{5000};

  // `name` names the worker thread (at most 15 characters are kept).
  explicit RSerial(const char* name = "RSerial");
  virtual ~RSerial();

  RSerial(const RSerial&) = delete;
  RSerial& operator=(const RSerial&) = delete;

  // Opens the port (a device path, under the path root) at `baud`, 8N1, no
  // flow control, raw, and starts the worker. 1 on success; 0 when the port
  // is already open, cannot be opened or takes no settings (logged). It
  // issues no read: the subclass calls AsyncReadBytes right after.
  int Start(const char* port, int baud);
  // Stops the worker, joins it (not when called from the worker itself),
  // closes the port and drops what was pending.
  void Stop();

  // Writes `len` bytes in chunks of kWriteChunk, each in full, draining the
  // line after each full chunk; an error ends the write (logged). The bytes
  // sent; 0 when the port is closed or `len` is not positive.
  int WriteSome(const unsigned char* data, const int& len);
  int WriteSome(const std::string& text);

  // Re-arms the deadline kRearmDelay from now (posted to the worker, which
  // owns the timer).
  void CancelReadTimer();

  bool IsOpen() const { return mOpen.load(std::memory_order_acquire); }

 protected:
  virtual void AsyncReadSome();
  virtual void HandleReadSome(const boost::system::error_code& error, size_t count);
  // Result ignored.
  virtual int OnReadSome(unsigned count);
  // Reads exactly min(n, kBufferSize) bytes.
  virtual void AsyncReadBytes(unsigned n);
  virtual void HandleReadBytes(const boost::system::error_code& error, size_t count);
  // The bytes of the completed read are at the start of Buffer(); the
  // result is the size of the next read.
  virtual unsigned OnReadBytes(unsigned count);
  virtual void CheckDeadline(const boost::system::error_code& error);
  // Milliseconds until the next tick; 0: none until a read completes.
  virtual int OnTimeout();

  // The ordinary stop in two halves, for subclasses that stop under a lock
  // of their own that a handler may be waiting for: Halt (under the lock)
  // ends the worker's run loop, JoinWorker (after releasing it) waits for
  // the worker, closes the port and drops pending handlers.
  void Halt();
  void JoinWorker();

  const uint8_t* Buffer() const { return mReadBuffer.data(); }
  void SetReadTimeout(int milliseconds) { mReadTimeoutMs = milliseconds; }
  int ReadTimeout() const { return mReadTimeoutMs; }
  const std::string& Name() const { return mName; }

 private:
  void PushDeadline();
  void NoteReadError(const boost::system::error_code& error);
  void NoteReadSuccess(size_t count);
  void RunWorker();
  void ClosePort();
  bool WaitWritable(int fd);

  std::vector<uint8_t> mReadBuffer;
  boost::asio::io_context mIo;
  boost::asio::serial_port mPort;
  boost::asio::steady_timer mDeadline;
  int mReadTimeoutMs = kDefaultReadTimeoutMs;

  std::string mName;
  // Waits out a read-error streak before the next read.
  boost::asio::steady_timer mRetryTimer;
  std::chrono::milliseconds mRetryDelay{kRetryDelayMin};
  unsigned mErrorStreak = 0;
  // Serialises the port's open/close with writes from any thread.
  std::mutex mPortLock;
  std::atomic<bool> mOpen{false};
  std::thread mWorker;
  std::atomic<std::thread::id> mWorkerId{};
};

#endif  // MAIN_KORA_SERIAL_RSERIAL_H_
