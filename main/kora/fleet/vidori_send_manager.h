// VidoriSendManager (thread "HanSendJin"): the VodIvo back-end's HTTP
// sender. Messages queue first in first out; each wake-up sends every
// queued one: the data URL is checked first (a HEAD request, 3 s: alive on
// 200 or 405), an event's snapshot goes as a multipart POST ("fileName",
// "imageFile") to the image URL, then the JSON text as a POST to the data
// URL with the device's headers. A message is tried once; an event's
// snapshot is deleted after its try. Every transfer is bounded (CurlEasy:
// the connection within kConnectTimeout, the whole exchange within
// kExchangeTimeout, the HEAD within kAliveTimeout), so a server that takes
// a request and never answers costs one bound and the next message goes
// out; Stop aborts the transfer under way.
#ifndef MAIN_KORA_FLEET_VIDORI_SEND_MANAGER_H_
#define MAIN_KORA_FLEET_VIDORI_SEND_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/curl_easy.h"
#include "main/kora/fleet/vidori_msg_data.h"

class VidoriSendManager : public DeviceThread, public Singleton<VidoriSendManager> {
 public:
  static constexpr std::chrono::seconds kIdleWait{1800};
  static constexpr std::chrono::seconds kAliveTimeout{3};
  static constexpr std::chrono::seconds kConnectTimeout{10};
  static constexpr std::chrono::seconds kExchangeTimeout{30};

  explicit VidoriSendManager(const Clock& clock = Clock::System());
  ~VidoriSendManager() override;

  VidoriSendManager(const VidoriSendManager&) = delete;
  VidoriSendManager& operator=(const VidoriSendManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  int OnInit() override { return 0; }
  void OnDeInit() override {}
  void Run() override;
  // Aborts the transfer under way, empties the queue, joins. 1.
  virtual int Stop();

  // Queues a message (`path` only for kinds above 0). 1.
  int inputMessage(int kind, const char* path, const char* json);
  void sendNotify();
  // Sends the oldest queued message: 1 when its last POST succeeded.
  int sendMessage();
  size_t queued() const;

  // The bounds of each POST (tests use short ones); the HEAD keeps
  // kAliveTimeout for its whole exchange.
  void SetLimits(const CurlLimits& limits) { mLimits = limits; }
  static CurlLimits DefaultLimits();

 private:
  bool isUrlAlive(const std::string& url);
  bool PostImage(const std::string& url, const std::string& path);
  bool PostJson(const std::string& url, const char* json, int kind);
  // Runs `easy`'s transfer where Stop can abort it; `status` the HTTP one.
  CURLcode Perform(CurlEasy& easy, long* status);
  // A POST that succeeded: the transfer went through with a 2xx status
  // (others logged with `what`).
  bool PerformPost(CurlEasy& easy, const char* what);

  const Clock& mClock;
  CurlLimits mLimits = DefaultLimits();
  C11Mutex<std::mutex> mQueueLock{""};
  std::condition_variable mQueueCond;
  std::deque<vidori_msg_data> mQueue;  // under mQueueLock
  std::mutex mTransferLock;
  CurlEasy* mTransfer = nullptr;  // under mTransferLock
};

#endif  // MAIN_KORA_FLEET_VIDORI_SEND_MANAGER_H_
