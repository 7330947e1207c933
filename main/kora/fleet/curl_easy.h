// CurlEasy: the owner of one libcurl easy handle, for the fleet back-ends'
// transfers (FTP uploads, HTTP requests). libcurl's global set-up runs once
// for the process, before the first handle.
//
// Every transfer is bounded: the connection (with the protocol's greeting
// and login) within `connect`, each FTP reply within `reply`, and a
// transfer that moves fewer than `lowSpeedBytes` bytes a second for
// `lowSpeedTime` ends; where `exchange` is set, the whole transfer (connect,
// request, answer) ends after it too. A stalled peer therefore never holds
// the calling thread for good, and Abort (from any thread, typically the
// owner's stop) ends the transfer under way at once and refuses every later
// one.
#ifndef MAIN_KORA_FLEET_CURL_EASY_H_
#define MAIN_KORA_FLEET_CURL_EASY_H_

#include <curl/curl.h>

#include <atomic>
#include <chrono>

// The bounds of every transfer.
struct CurlLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::seconds reply{60};
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{60};
  // The whole transfer; zero: no such bound (an upload of any size).
  std::chrono::milliseconds exchange{0};
};

class CurlEasy {
 public:
  using Limits = CurlLimits;

  explicit CurlEasy(const Limits& limits = Limits());
  ~CurlEasy();

  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // False when libcurl could not make the handle.
  bool valid() const { return mEasy != nullptr && mMulti != nullptr; }
  // The handle, for the caller's options (the limits above are set).
  CURL* get() const { return mEasy; }

  // Runs one transfer with the handle's options. CURLE_ABORTED_BY_CALLBACK
  // once Abort was called (also when it comes before the transfer).
  CURLcode Perform();
  // Ends the transfer under way and every later one. Any thread.
  void Abort();
  bool aborted() const { return mAborted.load(); }

 private:
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* mEasy = nullptr;
  // Runs the transfer, so that Abort can wake its wait at once.
  CURLM* mMulti = nullptr;
  std::atomic<bool> mAborted{false};
};

#endif  // MAIN_KORA_FLEET_CURL_EASY_H_
