/*
 * Wraps one easy handle in a private multi handle so that a transfer can be interrupted. Perform
 * drives the multi handle in a loop and waits at most kPollMs between steps, while Abort sets an
 * atomic flag and wakes that wait. The progress callback also reads the flag, which lets libcurl
 * end a transfer from inside, and Perform checks it before and during each transfer. The
 * constructor runs libcurl's global set-up once per process and applies the limits to the easy
 * handle.
 */
#include "main/kora/fleet/curl_easy.h"

#include <mutex>

#include "main/kora/base/error_line.h"

namespace {
constexpr char kSource[] = "curl_easy.cxx";
// The longest a transfer's wait sleeps before it looks at the abort flag
// again (a wake-up ends the sleep sooner).
constexpr int kPollMs = 1000;

std::once_flag gGlobalInit;
}  // namespace

CurlEasy::CurlEasy(const Limits& limits) {
  // call_once keeps the global set-up from running twice when handles are made from several
  // threads; a failure is only logged.
  std::call_once(gGlobalInit, [] {
    const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) KORA_ERROR_LINE(kSource, "curl_global_init: %s", curl_easy_strerror(result));
  });
  mEasy = curl_easy_init();
  mMulti = curl_multi_init();
  // Without either handle the object stays invalid, and Perform returns CURLE_FAILED_INIT.
  if (!valid()) {
    KORA_ERROR_LINE(kSource, "no libcurl handle");
    return;
  }
  // Threads of their own: no signals for name look-up time-outs.
  curl_easy_setopt(mEasy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(mEasy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(mEasy, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(limits.reply.count()));
  curl_easy_setopt(mEasy, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(mEasy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  // A zero exchange sets no overall time-out, leaving libcurl's default of none.
  if (limits.exchange.count() > 0) {
    curl_easy_setopt(mEasy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.exchange.count()));
  }
  // libcurl keeps progress callbacks off by default; turning them on lets OnProgress see the abort
  // flag.
  curl_easy_setopt(mEasy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(mEasy, CURLOPT_XFERINFOFUNCTION, &CurlEasy::OnProgress);
  curl_easy_setopt(mEasy, CURLOPT_XFERINFODATA, this);
}

CurlEasy::~CurlEasy() {
  if (mMulti != nullptr) curl_multi_cleanup(mMulti);
  if (mEasy != nullptr) curl_easy_cleanup(mEasy);
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int CurlEasy::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<CurlEasy*>(self)->mAborted.load() ? 1 : 0;
}

void CurlEasy::Abort() {
  mAborted.store(true);
  // curl_multi_wakeup ends a curl_multi_poll under way at once, so Perform sees the flag without
  // waiting up to kPollMs.
  if (mMulti != nullptr) curl_multi_wakeup(mMulti);
}

CURLcode CurlEasy::Perform() {
  if (!valid()) return CURLE_FAILED_INIT;
  if (mAborted.load()) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(mMulti, mEasy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(mMulti, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool done = false;
    // Every queued message is read so that the queue empties; only the DONE message for this
    // handle sets the result.
    while (CURLMsg* message = curl_multi_info_read(mMulti, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == mEasy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (mAborted.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(mMulti, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // Taking the handle out mid-transfer closes its connection.
  curl_multi_remove_handle(mMulti, mEasy);
  return result;
}
