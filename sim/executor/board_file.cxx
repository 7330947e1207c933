/*
 * Resolves both the root and the path canonically, then accepts only an existing regular file
 * lying strictly below the root.
 */
#include "sim/executor/board_file.h"

#include <filesystem>

namespace fs = std::filesystem;

bool BoardFile::IsRegularInside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  std::error_code error;
  const fs::path canonicalRoot = fs::canonical(root, error);
  if (error) return false;
  const fs::path file = fs::canonical(path, error);
  if (error || !fs::is_regular_file(file, error)) return false;
  const std::string rootText = canonicalRoot.string();
  const std::string fileText = file.string();
  // The '/' check stops a sibling such as /rootx/f from matching the root /root, and the size
  // check excludes the root itself.
  return fileText.size() > rootText.size() + 1 && fileText.compare(0, rootText.size(), rootText) == 0 &&
         fileText[rootText.size()] == '/';
}
