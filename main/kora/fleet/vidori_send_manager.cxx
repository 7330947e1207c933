/*
 * Sends the queued VodIvo messages over HTTP with libcurl. inputMessage copies each message into a
 * record on mQueue, sendNotify wakes Run, and Run drains the queue with one sendMessage at a time.
 * Each send first checks the data URL with a body-less request, then for an event posts the
 * snapshot as a multipart form, then posts the JSON. The snapshot file of an event is removed
 * afterwards, whatever the outcome. Perform publishes the running transfer in mTransfer so that
 * Stop can abort it from another thread.
 */
#include "main/kora/fleet/vidori_send_manager.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "platform/path_root.h"

namespace {
constexpr char kTmpPrefix[] = "/tmp/";
// Settings texts are 64-byte URLs and a 32-byte id, not always terminated.
constexpr size_t kUrlText = 65;
constexpr size_t kUuidText = 33;

// Drops the response body; returning the full byte count tells libcurl that every byte was
// handled, so the transfer is not failed.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

std::string SettingText(const char* field, size_t size) {
  char text[kUrlText] = {};
  CopyField(text, sizeof(text), field, size);
  return text;
}

// Frees a header list on every path.
struct HeaderList {
  curl_slist* list = nullptr;
  // Frees the list when the object leaves scope, on every return from PostJson.
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};
}  // namespace

VidoriSendManager::VidoriSendManager(const Clock& clock) : mClock(clock) { OnCreate(); }

CurlLimits VidoriSendManager::DefaultLimits() {
  CurlLimits limits;
  limits.connect = kConnectTimeout;
  limits.exchange = kExchangeTimeout;
  return limits;
}

VidoriSendManager::~VidoriSendManager() {
  Stop();
  OnDestroy();
}

int VidoriSendManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("HanSendJin");
  return 0;
}

void VidoriSendManager::OnDestroy() { DeviceThread::OnDestroy(); }

int VidoriSendManager::Stop() {
  ThreadStop();
  {
    std::lock_guard<std::mutex> lock(mTransferLock);
    // The abort runs under the same lock that Perform holds while it clears mTransfer, so the
    // transfer cannot end and be freed between the check and the abort.
    if (mTransfer != nullptr) mTransfer->Abort();
  }
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    // Messages not yet sent are dropped on stop.
    mQueue.clear();
    mQueueCond.notify_all();
  }
  if (IsRunning()) StopUntilExit();
  return 1;
}

int VidoriSendManager::inputMessage(int kind, const char* path, const char* json) {
  vidori_msg_data record{};
  record.kind = kind;
  // A path is kept only for events (kind above 0).
  if (kind > 0 && path != nullptr) CopyText(record.path, sizeof(record.path), path);
  CopyText(record.json, sizeof(record.json), json != nullptr ? json : "");
  DeviceDebug::Print(DeviceDebug::White, "input MSG %s \n%s", record.json, "");
  std::lock_guard<std::mutex> lock(mQueueLock);
  mQueue.push_back(record);
  return 1;
}

void VidoriSendManager::sendNotify() {
  std::lock_guard<std::mutex> lock(mQueueLock);
  mQueueCond.notify_all();
}

size_t VidoriSendManager::queued() const {
  std::lock_guard<std::mutex> lock(const_cast<VidoriSendManager*>(this)->mQueueLock);
  return mQueue.size();
}

void VidoriSendManager::Run() {
  while (!mStop.load()) {
    {
      const Clock::SteadyTime deadline = mClock.SteadyNow() + kIdleWait;
      std::unique_lock<std::mutex> lock(mQueueLock);
      while (!mStop.load() && mQueue.empty() && mClock.SteadyNow() < deadline) {
        mQueueCond.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    // Every message queued so far, also those that came during a send.
    while (!mStop.load() && queued() > 0) sendMessage();
  }
}

CURLcode VidoriSendManager::Perform(CurlEasy& easy, long* status) {
  {
    std::lock_guard<std::mutex> lock(mTransferLock);
    // The stop flag is read under the lock Stop takes to abort, so once the flag is set no new
    // transfer starts unseen.
    if (mStop.load()) return CURLE_ABORTED_BY_CALLBACK;
    mTransfer = &easy;
  }
  const CURLcode result = easy.Perform();
  {
    std::lock_guard<std::mutex> lock(mTransferLock);
    mTransfer = nullptr;
  }
  *status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, status);
  return result;
}

bool VidoriSendManager::PerformPost(CurlEasy& easy, const char* what) {
  long status = 0;
  const CURLcode result = Perform(easy, &status);
  if (result != CURLE_OK) {
    DeviceDebug::Print(DeviceDebug::White, "curl_easy_perform() failed: %s\n%s", curl_easy_strerror(result), "");
    return false;
  }
  // Only a 2xx answer counts as delivered.
  if (status < 200 || status > 299) {
    DeviceDebug::Print(DeviceDebug::White, "%s POST answered %d\n%s", what, static_cast<int>(status), "");
    return false;
  }
  return true;
}

bool VidoriSendManager::isUrlAlive(const std::string& url) {
  CurlEasy easy(mLimits);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(kAliveTimeout.count() * 1000));
  long status = 0;
  const CURLcode result = Perform(easy, &status);
  if (result != CURLE_OK) {
    DeviceDebug::Print(DeviceDebug::White, "CURL failed: %s (code: %d) %d\n%s", curl_easy_strerror(result),
                       static_cast<int>(result), static_cast<int>(status), "");
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "isUrlAlive OK %d\n%s", static_cast<int>(status), "");
  // 405 is accepted too: the server answered but refused the body-less request.
  return status == 200 || status == 405;
}

bool VidoriSendManager::PostImage(const std::string& url, const std::string& path) {
  CurlEasy easy(mLimits);
  curl_mime* form = curl_mime_init(easy.get());
  // Frees the form on every return; it must outlive the transfer, which it does because `owner`
  // lives to the end of the call.
  std::unique_ptr<curl_mime, void (*)(curl_mime*)> owner(form, curl_mime_free);
  // fileName is the name without "/tmp/", matching the image URL that BuildJson wrote into the
  // JSON.
  const char* name = path.compare(0, sizeof(kTmpPrefix) - 1, kTmpPrefix) == 0 ? path.c_str() + sizeof(kTmpPrefix) - 1
                                                                              : path.c_str();
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "fileName");
  curl_mime_data(part, name, CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "imageFile");
  curl_mime_filedata(part, PathRoot::Resolve(path).c_str());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, form);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Discard);
  return PerformPost(easy, "image");
}

bool VidoriSendManager::PostJson(const std::string& url, const char* json, int kind) {
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  char uuid[kUuidText] = {};
  CopyField(uuid, sizeof(uuid), conf.Miscellaneous.vidori_uuid, sizeof(conf.Miscellaneous.vidori_uuid));
  HeaderList headers;
  headers.Add("Content-Type: text/plain; charset=UTF-8");
  headers.Add(std::string("x-uuid: ") + uuid);
  headers.Add("x-commandtype: 81");
  // Kind 2 (major) sends model ZARO; status and critical messages send DEDA.
  headers.Add(kind == 2 ? "x-model: ZARO" : "x-model: DEDA");
  CurlEasy easy(mLimits);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.list);
  // libcurl does not copy POSTFIELDS, so `json` must stay valid through the transfer; it points
  // into sendMessage's local record.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, json);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Discard);
  return PerformPost(easy, "data");
}

int VidoriSendManager::sendMessage() {
  vidori_msg_data record{};
  {
    std::lock_guard<std::mutex> lock(mQueueLock);
    // The record is taken under the lock and sent without it, so inputMessage is not held up by
    // the network.
    if (mQueue.empty()) return 0;
    record = mQueue.front();
    mQueue.pop_front();
  }
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  // Kind 2 uses the second set of URLs, and every other kind uses the first.
  const bool second = record.kind == 2;
  const std::string dataUrl = second ? SettingText(conf.ETH.VODIVO_DATA_URI2, sizeof(conf.ETH.VODIVO_DATA_URI2))
                                     : SettingText(conf.ETH.VODIVO_DATA_URI1, sizeof(conf.ETH.VODIVO_DATA_URI1));
  const std::string imageUrl = second ? SettingText(conf.ETH.VODIVO_IMG_URI2, sizeof(conf.ETH.VODIVO_IMG_URI2))
                                      : SettingText(conf.ETH.VODIVO_IMG_URI1, sizeof(conf.ETH.VODIVO_IMG_URI1));
  int result = 0;
  // When the URL check fails, the message is not queued again and is gone.
  if (!isUrlAlive(dataUrl)) {
    DeviceDebug::Print(DeviceDebug::White, "data_server_url Data URL Fail %s\n%s", dataUrl.c_str(), "");
  } else {
    // The JSON is posted whether or not the image post succeeded.
    if (record.kind > 0) PostImage(imageUrl, record.path);
    result = PostJson(dataUrl, record.json, record.kind) ? 1 : 0;
  }
  // Removes the event's snapshot in every case, sent or not.
  if (record.kind > 0 && record.path[0] != '\0') unlink(PathRoot::Resolve(record.path).c_str());
  return result;
}
