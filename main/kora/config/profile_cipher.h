// Encrypts and decrypts vehicle profiles with the openssl command-line tool
// (cipher aes-128-ecb, OpenSSL's own file format and its default key
// derivation from a pass phrase), run through the command runner. The pass
// phrase never stands on a command line (process listings, the logged
// command): it goes through a mode-0600 file under /tmp that is removed as
// soon as the command has ended. Success is openssl's exit status 0 alone;
// its warnings on standard error are only reported.
#ifndef MAIN_KORA_PROFILE_CIPHER_H_
#define MAIN_KORA_PROFILE_CIPHER_H_

#include <string>
#include <vector>

class ProfileCipher {
 public:
  struct Result {
    bool ok = false;                 // openssl ran and ended with status 0
    std::vector<std::string> lines;  // what it printed, the status line left out
  };

  // `in` and `out` are device paths (resolved under the path root here).
  static Result Decrypt(const char* in, const char* out, const std::string& passphrase);
  static Result Encrypt(const char* in, const char* out, const std::string& passphrase);

 private:
  static Result Run(const char* direction, const char* in, const char* out, const std::string& passphrase);
};

#endif  // MAIN_KORA_PROFILE_CIPHER_H_
