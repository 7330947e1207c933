#include "platform/path_root.h"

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
  return std::string(name) + "." + root.substr(root.rfind('/') + 1);
}
