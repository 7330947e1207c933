// A board root for a fuzz target, made once in LLVMFuzzerInitialize: a fresh
// folder "/tmp/kora7-<name>-fuzz.<pid>.XXXXXX" with the given sub-folders,
// KORA7_ROOT pointing at it, removed when the target exits together with the
// shared-memory objects the code under test named after it (the state board:
// "<name>.<root's base name>.<16 hex digits>" in /dev/shm, as
// PathRoot::ObjectName names them). The process id in the name lets the
// fuzz runner (scripts/run-fuzzer) check that nothing of its target is left.
// The code under test prints freely, so the target's standard output goes to
// /dev/null. Header-only: fuzz targets link only the libraries they exercise.
#ifndef TESTS_SUPPORT_FUZZ_ROOT_H_
#define TESTS_SUPPORT_FUZZ_ROOT_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

class FuzzRoot {
 public:
  // Aborts when the folder cannot be made.
  static const std::string& Make(const std::string& name, std::initializer_list<const char*> folders) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    std::string pattern = "/tmp/kora7-" + name + "-fuzz." + std::to_string(getpid()) + ".XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) std::abort();
    Path() = pattern;
    std::atexit(Remove);
    for (const char* folder : folders) std::filesystem::create_directories(Path() + folder);
    setenv("KORA7_ROOT", Path().c_str(), 1);
    return Path();
  }

 private:
  static std::string& Path() {
    static std::string path;
    return path;
  }
  static void Remove() {
    std::error_code ignored;
    std::filesystem::remove_all(Path(), ignored);
    RemoveSharedObjects();
  }
  // The objects whose name ends in ".<base name>.<16 hex digits>": the base
  // name is this process's own (mkdtemp made it unique).
  static void RemoveSharedObjects() {
    const std::string middle = "." + std::filesystem::path(Path()).filename().string() + ".";
    constexpr size_t kHashDigits = 16;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < middle.size() + kHashDigits) continue;
      const size_t at = name.size() - kHashDigits - middle.size();
      if (name.compare(at, middle.size(), middle) != 0) continue;
      if (name.find_first_not_of("0123456789abcdef", at + middle.size()) != std::string::npos) continue;
      std::filesystem::remove(entry.path(), error);
    }
  }
};

// A file for a fuzz target whose code under test reads a path: made once in
// LLVMFuzzerInitialize as "/tmp/kora7-<name>-fuzz.XXXXXX", removed when the
// target exits; each input replaces its content.
class FuzzFile {
 public:
  // Aborts when the file cannot be made.
  static const std::string& Make(const std::string& name) {
    std::string pattern = "/tmp/kora7-" + name + "-fuzz.XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) std::abort();
    close(fd);
    Path() = pattern;
    std::atexit(Remove);
    return Path();
  }

  // Writes `bytes` as the file's whole content; returns its path.
  static const std::string& Write(const uint8_t* bytes, size_t size) {
    std::ofstream file(Path(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    return Path();
  }

 private:
  static std::string& Path() {
    static std::string path;
    return path;
  }
  static void Remove() { unlink(Path().c_str()); }
};

#endif  // TESTS_SUPPORT_FUZZ_ROOT_H_
