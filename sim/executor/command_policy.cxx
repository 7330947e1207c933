/*
 * Decides whether a command may run: the command is cut into words, and each word, plus each text
 * after an '=' in it, is judged as a path; the first refusal's reason is returned. An absolute
 * path passes as one of the listed host files or as a path under the zone folder. Otherwise it
 * must lie under the root by its text and then must not resolve out of it. The root is kept both
 * as given and with links resolved, so a path spelled through either counts as inside.
 */
#include "sim/executor/command_policy.h"

#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr const char* kHostFiles[] = {"/dev/null", "/dev/zero", "/dev/urandom"};
constexpr char kZoneFolder[] = "/usr/share/zoneinfo";
// Serial ports of the board are links to the pseudo-terminals their peers
// hold: reaching one through the root's link is the board's own business.
constexpr char kPtyFolder[] = "/dev/pts";

// strchr also finds the string's terminator, so a NUL byte in a command splits a word as well.
bool IsSeparator(char c) { return std::strchr(" \t\n\r;|&<>()`", c) != nullptr; }
bool IsDropped(char c) { return c == '\'' || c == '"' || c == '\\'; }

// Matches whole components: with folder "/r", both "/r" and "/r/x" are under it but "/rx" is not.
bool IsUnder(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Only a piece that is exactly ".." counts: "..", "a/.." and "../x" are found, while "a/..b" and
// "..." are not.
bool HasParentComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

CommandPolicy::CommandPolicy(const std::string& root) : mRoot(WithoutTrailingSlash(root)) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(mRoot, error);
  mCanonicalRoot = error ? mRoot : WithoutTrailingSlash(canonical.string());
}

// Quotes are dropped, not honoured: 'a b' gives the two words a and b, and x"/etc" gives x/etc.
std::vector<std::string> CommandPolicy::Words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (IsSeparator(c)) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else if (!IsDropped(c)) {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::optional<std::string> CommandPolicy::Refusal(const std::string& command) const {
  for (const std::string& word : Words(command)) {
    // The word itself, and what follows each '=' (name=/path, if=/path).
    std::vector<std::string> candidates{word};
    // Every '=' adds one candidate: a=b=/etc gives a=b=/etc, b=/etc and /etc.
    for (size_t at = word.find('='); at != std::string::npos; at = word.find('=', at + 1)) {
      candidates.push_back(word.substr(at + 1));
    }
    for (const std::string& candidate : candidates) {
      if (auto reason = JudgePath(candidate)) return reason;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CommandPolicy::JudgePath(const std::string& path) const {
  if (path.empty()) return std::nullopt;
  if (path[0] == '~') return "home-relative path: " + path;
  if (HasParentComponent(path)) return "parent-folder component: " + path;
  if (path[0] == '/') {
    for (const char* file : kHostFiles) {
      if (path == file) return std::nullopt;
    }
    if (IsUnder(path, kZoneFolder)) return std::nullopt;
    // The text comes before resolution: a path must lie under the root as written before its links
    // are followed.
    if (!InsideRoot(path)) return "path outside the root: " + path;
    if (LeavesRoot(path)) return "path leads out of the root: " + path;
    return std::nullopt;
  }
  // A relative path is taken from the root (the commands' working folder).
  if (path.find('/') != std::string::npos && LeavesRoot(mRoot + "/" + path)) {
    return "path leads out of the root: " + path;
  }
  return std::nullopt;
}

bool CommandPolicy::InsideRoot(const std::string& path) const {
  return IsUnder(path, mRoot) || IsUnder(path, mCanonicalRoot);
}

// weakly_canonical resolves the existing leading part and keeps the rest as written, so a file not
// yet made still resolves; a resolution error counts as staying in. Pseudo-terminals are allowed
// only as link targets, since the text check in JudgePath does not list them.
bool CommandPolicy::LeavesRoot(const std::string& path) const {
  std::error_code error;
  const std::string resolved = WithoutTrailingSlash(fs::weakly_canonical(path, error).string());
  if (error) return false;
  if (IsUnder(resolved, mCanonicalRoot) || IsUnder(resolved, kZoneFolder) || IsUnder(resolved, kPtyFolder)) {
    return false;
  }
  for (const char* file : kHostFiles) {
    if (resolved == file) return false;
  }
  return true;
}
