// CurlFTP: a small FTP client on one libcurl easy handle (CurlEasy) that
// lives from connect to disconnect. Every operation is a transfer on that
// handle: directory commands go as FTP quote commands sent before it, and
// afterwards the handle's URL points back at the current directory. The
// ZodiTech back-end makes one object per event clip: connect, upload,
// disconnect.
//
// Results: 0 success, -1 failure (logged). An object that is not connected
// refuses every operation but connect and disconnect. A path that does not
// fit its command or URL, holds a control character, or (mkdir) has more
// than 25 levels is refused before anything is sent, never cut. The login
// goes to libcurl's user-and-password option only, never into a URL or the
// log; a verbose trace shows the password as "****".
//
// One thread uses an object at a time; Abort may come from any thread.
#ifndef MAIN_KORA_FLEET_CURL_FTP_H_
#define MAIN_KORA_FLEET_CURL_FTP_H_

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "main/kora/fleet/curl_easy.h"

class CurlFTP {
 public:
  static constexpr size_t kQuoteSize = 64;
  static constexpr size_t kHostSize = 64;
  static constexpr size_t kUrlSize = 64;
  static constexpr size_t kDirSize = 512;
  static constexpr size_t kErrorSize = 2048;
  static constexpr int kMaxComponents = 25;
  // A listing keeps at most this much of what the server sends.
  static constexpr size_t kMaxListing = 1 << 20;

  explicit CurlFTP(const CurlEasy::Limits& limits = CurlEasy::Limits());
  // Disconnects when still connected.
  virtual ~CurlFTP();

  CurlFTP(const CurlFTP&) = delete;
  CurlFTP& operator=(const CurlFTP&) = delete;

  // Logs in at `url` ("ftp://host[:port][/path]") with `login` ("user:
  // password"; null or empty: none) and fetches the URL.
  int connect(const char* url, const char* login, bool verbose);
  // Releases the handle; 0.
  int disconnect();
  // Reads the server's working directory into the current directory.
  int pwd(bool print);
  int cwd(const char* directory, bool relative);
  // The listing of the current URL (kept until the next list).
  int list();
  // 0 when "ftp://" host `path` can be fetched.
  int chkdir(const char* path, bool print);
  // Creates each missing directory along `path`.
  int mkdir(const char* path, bool relative);
  int rmdir(const char* directory, bool relative);
  int uploadFile(const char* localPath, const char* remotePath, bool relative);
  int deleteFile(const char* name, bool relative);

  // Ends the transfer under way and refuses every later one. Any thread.
  void Abort();

  // The trace's scan of received bytes (not terminated) for a "257 ...
  // current directory" reply: its directory (the text between the first
  // two double quotes, else the reply from "257" to the line's end) into
  // `out`, at most kDirSize - 2 characters. False, `out` untouched, when
  // the bytes hold no such reply.
  static bool ScanPwdReply(const char* data, size_t size, char (&out)[kDirSize]);

  const char* currentDirectory() const { return mCurrentDirectory; }
  const std::string& listing() const { return mResponse; }
  bool connected() const { return mConnected != 0; }

 private:
  // libcurl callbacks: received data (kept only while listing), the
  // upload's file reader, the trace of a verbose connection.
  static size_t write_callbak(char* data, size_t size, size_t count, void* self);
  static size_t ReadFile(char* buffer, size_t size, size_t count, void* file);
  static int Trace(CURL* handle, curl_infotype type, char* data, size_t size, void* self);

  void pwd_on();
  void pwd_off();
  void rollbackpwd();

  // The quote command pattern: "<verb> <path>" (or the verb alone) sent
  // before a transfer on the handle's URL; -1 (logged, URL pointed back)
  // when the transfer fails.
  int Quote(const char* verb, const char* path);
  // One transfer; false on failure.
  bool Perform();
  // Drops the quote list and the handle's quote option.
  void ClearQuotes();
  void SetUrl(const std::string& url);
  std::string HostUrl(const std::string& path) const;
  void PrintError();

  // Refusals, each logged: an operation while not connected; a path with
  // a control character or that makes a text of `limit` bytes or more.
  bool RequireConnected(const char* operation);
  static bool PathFits(const char* operation, const std::string& text, size_t limit);
  // The operation's path: joined to a fresh current directory when
  // `relative`; false when pwd failed.
  bool FullPath(const char* path, bool relative, std::string& out);

  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  // Guards the handle's creation and release against Abort.
  std::mutex mHandleLock;
  std::unique_ptr<CurlEasy> mEasy;
  std::unique_ptr<curl_slist, SlistFree> mQuotes;
  uint8_t mConnected = 0;
  uint8_t mVerbose = 0;
  char mCurrentDirectory[kDirSize] = {};
  char mHost[kHostSize] = {};
  char mUrl[kUrlSize] = {};

  CurlEasy::Limits mLimits;
  std::atomic<bool> mAborted{false};
  char mErrorBuffer[kErrorSize] = {};
  // The listing's data while list runs.
  std::string mResponse;
  bool mAccumulateData = false;
  bool mListingCut = false;
  // Set while pwd runs: the trace then looks for the 257 reply.
  bool mPwdFlag = false;
  char mStrPwd[kDirSize] = {};
};

#endif  // MAIN_KORA_FLEET_CURL_FTP_H_
