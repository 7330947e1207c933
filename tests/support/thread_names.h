// The names of the calling process's threads now, as the kernel keeps them
// (the first 15 characters), one entry per thread.
#ifndef TESTS_SUPPORT_THREAD_NAMES_H_
#define TESTS_SUPPORT_THREAD_NAMES_H_

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

inline std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no name to read.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

#endif  // TESTS_SUPPORT_THREAD_NAMES_H_
