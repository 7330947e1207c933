/*
 * Runs an FTP session over one CurlEasy handle. connect makes the handle and performs a first
 * transfer to the URL; after that, each command is a libcurl quote list attached for one Perform
 * and cleared afterwards. pwd has the debug callback scan the PWD reply to learn the current
 * directory, which FullPath puts in front of relative paths and which rollbackpwd uses to point
 * the URL back. mHandleLock guards mEasy between the session thread and Abort, and mAborted
 * carries an abort that arrives before the handle exists. Paths are checked for size and control
 * characters before they reach a command.
 */
#include "main/kora/fleet/curl_ftp.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/text_copy.h"

namespace {
constexpr char kSource[] = "curl_ftp.cxx";
constexpr char kScheme[] = "ftp://";
constexpr char kPwdCode[] = "257";
constexpr char kPwdWords[] = "current directory";
constexpr char kPasswordCommand[] = "PASS ";
constexpr char kMaskedPassword[] = "PASS ****\r\n";

// The trace's labels of libcurl's info types 1 to 6.
const char* TraceLabel(curl_infotype type) {
  switch (type) {
    case CURLINFO_HEADER_IN: return "<= Recv header";
    case CURLINFO_HEADER_OUT: return "=> Send header";
    case CURLINFO_DATA_IN: return "<= Recv data";
    case CURLINFO_DATA_OUT: return "=> Send data";
    case CURLINFO_SSL_DATA_IN: return "<= Recv SSL data";
    case CURLINFO_SSL_DATA_OUT: return "=> Send SSL data";
    default: return nullptr;
  }
}

// Rejects bytes below 0x20 and DEL, so a CR or LF in a path cannot end a quote command early and
// begin another.
bool HasControlCharacter(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Deleter for unique_ptr, so the upload's file is closed on every return path.
struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
}  // namespace

CurlFTP::CurlFTP(const CurlEasy::Limits& limits) : mLimits(limits) {}

CurlFTP::~CurlFTP() {
  if (mEasy != nullptr) disconnect();
}

// The flag is set before the lock, so a connect that is making its handle at that moment aborts
// the new handle. The lock keeps mEasy from being reset between the check and the call.
void CurlFTP::Abort() {
  mAborted.store(true);
  std::lock_guard<std::mutex> lock(mHandleLock);
  if (mEasy != nullptr) mEasy->Abort();
}

bool CurlFTP::RequireConnected(const char* operation) {
  if (mConnected != 0) return true;
  KORA_ERROR_LINE(kSource, "cURL : %s while not connected", operation);
  return false;
}

// limit includes room for a terminating null: with a limit of 8, 7 characters pass and 8 are
// refused.
bool CurlFTP::PathFits(const char* operation, const std::string& text, size_t limit) {
  if (text.size() >= limit) {
    KORA_ERROR_LINE(kSource, "cURL : %s refused: %zu characters do not fit %zu", operation, text.size(), limit - 1);
    return false;
  }
  if (HasControlCharacter(text)) {
    KORA_ERROR_LINE(kSource, "cURL : %s refused: the path holds a control character", operation);
    return false;
  }
  return true;
}

// Relative paths are joined to the directory pwd reports, which always ends in '/', so "a.txt"
// under "/data/" becomes "/data/a.txt". Each such call costs a PWD exchange.
bool CurlFTP::FullPath(const char* path, bool relative, std::string& out) {
  if (path == nullptr) {
    KORA_ERROR_LINE(kSource, "cURL : no path");
    return false;
  }
  if (!relative) {
    out = path;
    return true;
  }
  if (pwd(false) != 0) return false;
  out = std::string(mCurrentDirectory) + path;
  return true;
}

std::string CurlFTP::HostUrl(const std::string& path) const { return kScheme + std::string(mHost) + path; }

void CurlFTP::SetUrl(const std::string& url) { curl_easy_setopt(mEasy->get(), CURLOPT_URL, url.c_str()); }

void CurlFTP::ClearQuotes() {
  mQuotes.reset();
  if (mEasy != nullptr) curl_easy_setopt(mEasy->get(), CURLOPT_QUOTE, nullptr);
}

// The error buffer is cleared first so that a stale message is never shown; when libcurl writes
// none, the result code's text is used instead.
bool CurlFTP::Perform() {
  mErrorBuffer[0] = '\0';
  const CURLcode result = mEasy->Perform();
  if (result == CURLE_OK) return true;
  if (mErrorBuffer[0] == '\0') CopyText(mErrorBuffer, curl_easy_strerror(result));
  return false;
}

void CurlFTP::PrintError() {
  DeviceDebug::Print(DeviceDebug::White, "cURL : error [%s]\n%s\n", mErrorBuffer, "");
}

int CurlFTP::connect(const char* url, const char* login, bool verbose) {
  if (mConnected != 0) {
    DeviceDebug::Print(DeviceDebug::White, "cURL : Already Connected \n%s\n", "");
    return 0;
  }
  if (url == nullptr || !PathFits("connect", url, kUrlSize)) return -1;
  const char* afterScheme = std::strstr(url, "//");
  if (afterScheme == nullptr) {
    KORA_ERROR_LINE(kSource, "cURL : no host in the URL");
    return -1;
  }
  const bool hasLogin = login != nullptr && login[0] != '\0';
  if (hasLogin && HasControlCharacter(login)) {
    KORA_ERROR_LINE(kSource, "cURL : the login holds a control character");
    return -1;
  }
  CopyText(mUrl, url);
  CopyText(mHost, afterScheme + 2);
  if (char* slash = std::strchr(mHost, '/')) *slash = '\0';

  {
    std::lock_guard<std::mutex> lock(mHandleLock);
    // The handle is made under the same lock Abort takes, and an earlier abort is passed on to it,
    // so an abort is not lost between the two threads.
    mEasy = std::make_unique<CurlEasy>(mLimits);
    if (mAborted.load()) mEasy->Abort();
  }
  if (!mEasy->valid()) {
    std::lock_guard<std::mutex> lock(mHandleLock);
    mEasy.reset();
    return -1;
  }
  CURL* handle = mEasy->get();
  mVerbose = verbose ? 1 : 0;
  curl_easy_setopt(handle, CURLOPT_URL, url);
  if (hasLogin) curl_easy_setopt(handle, CURLOPT_USERPWD, login);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, mErrorBuffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlFTP::write_callbak);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, verbose ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &CurlFTP::Trace);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(handle, CURLOPT_QUOTE, nullptr);

  // The first Perform fetches the URL itself, which makes libcurl connect and log in. If it fails,
  // the handle and the saved host and URL are dropped.
  if (!Perform()) {
    PrintError();
    // The failed session's handle goes with it.
    std::lock_guard<std::mutex> lock(mHandleLock);
    mEasy.reset();
    mHost[0] = '\0';
    mUrl[0] = '\0';
    return -1;
  }
  mConnected = 1;
  DeviceDebug::Print(DeviceDebug::White, "cURL : Connect [%s]\n%s\n", mHost, "");
  return 0;
}

// The quote list is cleared first because the handle holds a pointer to it; dropping the handle
// then closes the connection.
int CurlFTP::disconnect() {
  ClearQuotes();
  {
    std::lock_guard<std::mutex> lock(mHandleLock);
    mEasy.reset();
  }
  mConnected = 0;
  mCurrentDirectory[0] = '\0';
  mHost[0] = '\0';
  mUrl[0] = '\0';
  DeviceDebug::Print(DeviceDebug::White, "cURL : DisConnect \n%s\n", "");
  return 0;
}

// The PWD reply reaches this class only through the debug callback. Verbose output is therefore
// forced on while mPwdFlag makes Trace scan the data instead of printing it; a session that was
// already verbose keeps it on.
void CurlFTP::pwd_on() {
  if (mVerbose == 0) curl_easy_setopt(mEasy->get(), CURLOPT_VERBOSE, 1L);
  mPwdFlag = true;
}

void CurlFTP::pwd_off() {
  if (mVerbose == 0) curl_easy_setopt(mEasy->get(), CURLOPT_VERBOSE, 0L);
  mPwdFlag = false;
}

// Points the URL back at the current directory and performs once, so the handle's next transfer
// starts from there after a command.
void CurlFTP::rollbackpwd() {
  if (mConnected == 0) return;
  SetUrl(HostUrl(mCurrentDirectory));
  Perform();
  ClearQuotes();
}

// Builds "VERB path", or just VERB, checks it like a path and sends it as a one-item quote list
// with one Perform. On failure the error is printed and the URL is reset through rollbackpwd.
int CurlFTP::Quote(const char* verb, const char* path) {
  const std::string command = path == nullptr ? std::string(verb) : std::string(verb) + " " + path;
  if (!PathFits(verb, command, kQuoteSize)) return -1;
  curl_slist* appended = curl_slist_append(mQuotes.get(), command.c_str());
  if (appended == nullptr) return -1;
  // curl_slist_append returns the list's head, which is the node mQuotes already owns when the
  // list was not empty, so release must come first to keep reset from freeing it.
  mQuotes.release();
  mQuotes.reset(appended);
  curl_easy_setopt(mEasy->get(), CURLOPT_QUOTE, mQuotes.get());
  const bool ok = Perform();
  ClearQuotes();
  if (ok) return 0;
  PrintError();
  rollbackpwd();
  return -1;
}

// On success, mCurrentDirectory is refreshed from the scanned reply with a '/' added when missing,
// so "/home" becomes "/home/". The Perform after pwd_off runs in both outcomes.
int CurlFTP::pwd(bool print) {
  if (!RequireConnected("pwd")) return -1;
  pwd_on();
  int result = 0;
  curl_slist* appended = curl_slist_append(nullptr, "PWD");
  mQuotes.reset(appended);
  curl_easy_setopt(mEasy->get(), CURLOPT_QUOTE, mQuotes.get());
  const bool ok = appended != nullptr && Perform();
  ClearQuotes();
  if (!ok) {
    PrintError();
    rollbackpwd();
    result = -1;
  } else {
    CopyText(mCurrentDirectory, mStrPwd);
    const size_t length = std::strlen(mCurrentDirectory);
    // An empty reply also gets the slash, which gives "/".
    if (length == 0 || mCurrentDirectory[length - 1] != '/') {
      mCurrentDirectory[length] = '/';
      mCurrentDirectory[length + 1] = '\0';
    }
    if (print) DeviceDebug::Print(DeviceDebug::White, "Current directory : [%s]\n%s\n", mCurrentDirectory, "");
  }
  pwd_off();
  Perform();
  return result;
}

int CurlFTP::cwd(const char* directory, bool relative) {
  if (!RequireConnected("cwd")) return -1;
  std::string path;
  if (!FullPath(directory, relative, path)) return -1;
  const int result = Quote("CWD", path.c_str());
  if (result == 0) DeviceDebug::Print(DeviceDebug::White, "Change directory [%s]\n%s\n", path.c_str(), "");
  return result;
}

// Collects into mResponse the data the write callback receives during one PWD quote exchange,
// capped at kMaxListing, and prints it.
int CurlFTP::list() {
  if (!RequireConnected("list")) return -1;
  mResponse.clear();
  mListingCut = false;
  mAccumulateData = true;
  const int result = Quote("PWD", nullptr);
  mAccumulateData = false;
  DeviceDebug::Print(DeviceDebug::White, "Current list : \n%s\n%s\n", mResponse.c_str(), "");
  return result;
}

// Checks that a path exists by pointing the URL at it and performing; a successful transfer counts
// as existing. The URL is then always set back to the current directory.
int CurlFTP::chkdir(const char* path, bool print) {
  if (!RequireConnected("chkdir")) return -1;
  if (path == nullptr || !PathFits("chkdir", path, kDirSize)) return -1;
  const std::string url = HostUrl(path);
  SetUrl(url);
  int result = 0;
  if (Perform()) {
    if (print) DeviceDebug::Print(DeviceDebug::White, "cURL : dir or file exist [%s]\n%s\n", url.c_str(), "");
  } else {
    if (print) PrintError();
    result = -1;
  }
  SetUrl(HostUrl(mCurrentDirectory));
  return result;
}

// Creates each missing level in turn, and only text after the first '/' is used, so "x/y" makes
// "/y/". For "/a/b/c" with "/a/" already present, it sends MKD only for "/a/b/" and "/a/b/c/". The
// result is that of the last MKD sent, or 0 when none was needed.
int CurlFTP::mkdir(const char* path, bool relative) {
  if (!RequireConnected("mkdir")) return -1;
  std::string full;
  if (!FullPath(path, relative, full)) return -1;
  const size_t firstSlash = full.find('/');
  // No slash at all, or nothing after the first one, leaves nothing to create and counts as
  // success.
  if (firstSlash == std::string::npos || firstSlash + 1 >= full.size()) return 0;

  // The levels after the first "/"; an empty one ends the list.
  std::vector<std::string> components;
  size_t begin = firstSlash + 1;
  while (begin < full.size()) {
    const size_t end = full.find('/', begin);
    const std::string component = full.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // A doubled slash ends the list, so "/a//b" creates only "/a/".
    if (component.empty()) break;
    components.push_back(component);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // The level count is capped before any command is sent.
  if (components.size() > static_cast<size_t>(kMaxComponents)) {
    KORA_ERROR_LINE(kSource, "cURL : mkdir refused: %zu levels, at most %d", components.size(), kMaxComponents);
    return -1;
  }
  // The deepest level's command is the longest: refused before anything
  // is sent when it does not fit.
  std::string deepest = "/";
  for (const std::string& component : components) deepest += component + "/";
  if (!PathFits("MKD", "MKD " + deepest, kQuoteSize)) return -1;

  int result = 0;
  std::string prefix = "/";
  for (const std::string& component : components) {
    prefix += component + "/";
    if (chkdir(prefix.c_str(), false) == 0) continue;
    result = Quote("MKD", prefix.c_str());
    if (result == 0) DeviceDebug::Print(DeviceDebug::White, "MKD [%s] OK\n%s\n", prefix.c_str(), "");
  }
  return result;
}

// A missing directory is reported and counted as success, so removing the same directory twice
// returns 0 both times.
int CurlFTP::rmdir(const char* directory, bool relative) {
  if (!RequireConnected("rmdir")) return -1;
  std::string path;
  if (!FullPath(directory, relative, path)) return -1;
  // The trailing '/' makes chkdir's URL name a directory.
  const std::string target = path + "/";
  if (!PathFits("RMD", "RMD " + target, kQuoteSize)) return -1;
  if (chkdir(target.c_str(), false) != 0) {
    DeviceDebug::Print(DeviceDebug::White, "RMD [%s] not exist\n%s\n", target.c_str(), "");
    return 0;
  }
  const int result = Quote("RMD", target.c_str());
  if (result == 0) DeviceDebug::Print(DeviceDebug::White, "RMD [%s] OK\n%s\n", target.c_str(), "");
  return result;
}

int CurlFTP::deleteFile(const char* name, bool relative) {
  if (!RequireConnected("deleteFile")) return -1;
  std::string path;
  if (!FullPath(name, relative, path)) return -1;
  const int result = Quote("DELE", path.c_str());
  if (result == 0) DeviceDebug::Print(DeviceDebug::White, "Delete File OK [%s]\n%s\n", path.c_str(), "");
  return result;
}

// Resolves the remote path, opens the local file and uploads it with its size taken from stat,
// letting libcurl create missing directories. Afterwards the upload options are turned off and the
// URL is reset, whether or not the upload succeeded.
int CurlFTP::uploadFile(const char* localPath, const char* remotePath, bool relative) {
  if (!RequireConnected("uploadFile")) return -1;
  if (localPath == nullptr) {
    KORA_ERROR_LINE(kSource, "cURL : no local file");
    return -1;
  }
  std::string remote;
  if (!FullPath(remotePath, relative, remote)) return -1;
  // '?' and '#' would end the URL's path: the file would land elsewhere.
  if (!PathFits("uploadFile", remote, kDirSize)) return -1;
  if (remote.find_first_of("?#") != std::string::npos) {
    KORA_ERROR_LINE(kSource, "cURL : uploadFile refused: '?' or '#' in the remote path");
    return -1;
  }
  const std::string target = HostUrl(remote);

  struct stat info;
  if (stat(localPath, &info) != 0) {
    DeviceDebug::Print(DeviceDebug::White, "Couldn't open '%s': %s\n%s\n", localPath, std::strerror(errno), "");
    return -1;
  }
  DeviceDebug::Print(DeviceDebug::White, "Local file size: %lld bytes.\n%s\n", static_cast<long long>(info.st_size),
                     "");
  std::unique_ptr<FILE, FileClose> file(std::fopen(localPath, "rb"));
  if (file == nullptr) {
    KORA_ERROR_LINE(kSource, "cURL : cannot read %s: %s", localPath, std::strerror(errno));
    return -1;
  }

  CURL* handle = mEasy->get();
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &CurlFTP::ReadFile);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
  curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
  curl_easy_setopt(handle, CURLOPT_READDATA, file.get());
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));

  const bool ok = Perform();
  ClearQuotes();
  int result = 0;
  if (ok) {
    DeviceDebug::Print(DeviceDebug::White, "Upload File OK [%s]\n%s\n", target.c_str(), "");
  } else {
    PrintError();
    result = -1;
  }

  // The file is closed and READDATA and UPLOAD are cleared before rollbackpwd, so the Perform
  // there does not upload again from a closed file.
  file.reset();
  curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(handle, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L);
  rollbackpwd();
  return result;
}

// Keeps data only while list sets mAccumulateData, and the cap is logged once per listing. It
// returns the full byte count, even for bytes it dropped, because a smaller return makes libcurl
// fail the transfer.
size_t CurlFTP::write_callbak(char* data, size_t size, size_t count, void* self) {
  CurlFTP* ftp = static_cast<CurlFTP*>(self);
  const size_t bytes = size * count;
  if (ftp->mAccumulateData) {
    // room cannot wrap below zero, since mResponse never grows past kMaxListing.
    const size_t room = kMaxListing - ftp->mResponse.size();
    if (bytes > room && !ftp->mListingCut) {
      ftp->mListingCut = true;
      KORA_ERROR_LINE(kSource, "cURL : listing longer than %zu bytes: the rest is left out", kMaxListing);
    }
    ftp->mResponse.append(data, bytes < room ? bytes : room);
  }
  return bytes;
}

// Returns fread's item count; with the size of 1 that libcurl passes, this is the byte count, and
// 0 ends the upload.
size_t CurlFTP::ReadFile(char* buffer, size_t size, size_t count, void* file) {
  const size_t read = std::fread(buffer, size, count, static_cast<FILE*>(file));
  std::fprintf(stderr, "*** We read %lld bytes from file\n", static_cast<long long>(read));
  return read;
}

// During pwd the data is only scanned for the PWD reply and nothing is printed. Otherwise each
// piece is printed under its label, and an outgoing PASS line is replaced by a masked one.
int CurlFTP::Trace(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* self) {
  CurlFTP* ftp = static_cast<CurlFTP*>(self);
  const char* label = TraceLabel(type);
  if (label == nullptr) return 0;
  if (ftp->mPwdFlag) {
    ScanPwdReply(data, size, ftp->mStrPwd);
    return 0;
  }
  std::printf("\n[%s]\n", label);
  const bool password = type == CURLINFO_HEADER_OUT && size >= std::strlen(kPasswordCommand) &&
                        std::memcmp(data, kPasswordCommand, std::strlen(kPasswordCommand)) == 0;
  if (password) {
    std::fputs(kMaskedPassword, stdout);
  } else {
    std::fwrite(data, 1, size, stdout);
  }
  std::fputc('\n', stdout);
  return 0;
}

// Finds the reply by its code and words anywhere in the data, then takes the text from the code to
// the end of its line. When the line is quoted, only the text inside the first pair of quotes is
// kept: 257 "/pub" is the current directory yields /pub. Without a closing quote, the rest of the
// line is kept; without a match, out is left untouched.
bool CurlFTP::ScanPwdReply(const char* data, size_t size, char (&out)[kDirSize]) {
  if (data == nullptr) return false;
  const char* code = static_cast<const char*>(memmem(data, size, kPwdCode, std::strlen(kPwdCode)));
  if (code == nullptr || memmem(data, size, kPwdWords, std::strlen(kPwdWords)) == nullptr) return false;
  const char* end = data + size;
  if (const void* lineFeed = std::memchr(code, '\n', static_cast<size_t>(end - code))) {
    end = static_cast<const char*>(lineFeed);
  }
  if (const void* carriageReturn = std::memchr(code, '\r', static_cast<size_t>(end - code))) {
    end = static_cast<const char*>(carriageReturn);
  }
  const char* begin = code;
  if (const void* quote = std::memchr(code, '"', static_cast<size_t>(end - code))) {
    begin = static_cast<const char*>(quote) + 1;
    if (const void* closing = std::memchr(begin, '"', static_cast<size_t>(end - begin))) {
      end = static_cast<const char*>(closing);
    }
  }
  // Room is left for the "/" that pwd may append.
  std::memset(out, 0, sizeof(out));
  CopyField(out, sizeof(out) - 1, begin, static_cast<size_t>(end - begin));
  return true;
}
