/*
 * Encrypts or decrypts a profile file by running openssl aes-128-ecb through StatusCommand.
 * Encrypt and Decrypt differ only in the direction flag they hand to Run. Run checks its inputs,
 * writes the pass phrase to a PassphraseFile, builds a command from shell-quoted,
 * path-root-resolved paths, logs it and runs it. It then removes the pass phrase file and copies
 * the exit status and output lines into the Result.
 */
#include "main/kora/config/profile_cipher.h"

#include <unistd.h>

#include "main/kora/base/device_debug.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/system/status_command.h"
#include "main/kora/base/unique_fd.h"
#include "platform/fd_io.h"
#include "platform/path_root.h"

namespace {

constexpr char kSourceName[] = "profile_cipher.cxx";

// The pass phrase in a file of its own (mkstemp: mode 0600) under /tmp,
// removed when this goes.
class PassphraseFile {
 public:
  // mkstemp replaces the XXXXXX in `path` in place, so it gets the string's own buffer. mPath is
  // set before the write, so a failed write still leaves the file to be unlinked. ready() turns
  // true only once the whole phrase is written and fd.Reset() returns true.
  explicit PassphraseFile(const std::string& passphrase) {
    std::string path = PathRoot::Resolve("/tmp") + "/kora7-pass.XXXXXX";
    UniqueFd fd(mkstemp(&path[0]));
    if (!fd.valid()) return;
    mPath = path;
    if (!WriteFully(fd.get(), passphrase.data(), passphrase.size())) return;
    mReady = fd.Reset();
  }
  ~PassphraseFile() { Remove(); }

  PassphraseFile(const PassphraseFile&) = delete;
  PassphraseFile& operator=(const PassphraseFile&) = delete;

  bool ready() const { return mReady; }
  const std::string& path() const { return mPath; }

  // Clearing mPath makes this run once only: the destructor after an explicit Remove unlinks
  // nothing.
  void Remove() {
    if (!mPath.empty()) unlink(mPath.c_str());
    mPath.clear();
    mReady = false;
  }

 private:
  std::string mPath;
  bool mReady = false;
};

// Each message carries this file's name, the fixed function name "Run" and the line of this Print
// call.
void LogError(const char* message) {
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: %s%s\n",
                     kSourceName, "Run", __LINE__, message, "");
}

}  // namespace

ProfileCipher::Result ProfileCipher::Decrypt(const char* in, const char* out, const std::string& passphrase) {
  return Run("-d", in, out, passphrase);
}

ProfileCipher::Result ProfileCipher::Encrypt(const char* in, const char* out, const std::string& passphrase) {
  return Run("-e", in, out, passphrase);
}

ProfileCipher::Result ProfileCipher::Run(const char* direction, const char* in, const char* out,
                                         const std::string& passphrase) {
  Result result;
  // On refusal the default Result is returned: ok false, no lines, and no file written.
  if (in == nullptr || out == nullptr || passphrase.empty()) {
    LogError("no profile path or pass phrase");
    return result;
  }
  PassphraseFile key(passphrase);
  if (!key.ready()) {
    LogError("cannot write the pass phrase file");
    return result;
  }
  // Only the pass phrase file's name stands in the command, as a quoted "file:" argument. The
  // logged line therefore never holds the phrase.
  const std::string command = "openssl aes-128-ecb " + std::string(direction) + " -in " +
                              ShellQuote(PathRoot::Resolve(in)) + " -out " + ShellQuote(PathRoot::Resolve(out)) +
                              " -pass " + ShellQuote("file:" + key.path());
  DeviceDebug::Print(DeviceDebug::White, "%s%s\n", command.c_str(), "");
  StatusCommand::Result ran = StatusCommand::Run(command);
  // Removed as soon as openssl has ended, before the output is handed back; the destructor would
  // otherwise do it at return.
  key.Remove();
  result.ok = ran.ok();
  result.lines = std::move(ran.lines);
  return result;
}
