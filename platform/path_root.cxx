/*
 * Reads the board root from KORA7_ROOT, with trailing slashes removed and "/" treated as no root.
 * Resolve prefixes that root to absolute paths. ObjectName and ObjectSuffix give host-wide IPC
 * names a suffix per root.
 */
#include "platform/path_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

std::string PathRoot::Root() {
  const char* root = std::getenv("KORA7_ROOT");
  if (root == nullptr || root[0] == '\0') return std::string();
  std::string text(root);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/") return std::string();
  return text;
}

bool PathRoot::IsSimulated() { return !Root().empty(); }

std::string PathRoot::Resolve(const char* path) {
  if (path == nullptr) return std::string();
  if (path[0] != '/') return std::string(path);
  return Root() + path;
}

std::string PathRoot::ObjectName(const char* name) {
  if (name == nullptr) return std::string();
  const std::string root = Root();
  if (root.empty()) return std::string(name);
  return std::string(name) + "." + ObjectSuffix(root);
}

std::string PathRoot::ObjectSuffix(const std::string& root) {
  if (root.empty()) return std::string();
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
  for (const unsigned char byte : root) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char digits[17];
  // Sixteen hex digits plus the NUL fill digits[17].
  std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(hash));
  const size_t slash = root.rfind('/');
  // A root of "/tmp/b1" gives the suffix "b1." followed by the hash digits.
  const std::string base = slash == std::string::npos ? root : root.substr(slash + 1);
  return base.substr(0, kObjectBaseName) + "." + digits;
}
