/*
 * Host-side helpers for the system update's tests. Shell reports a command's exit status and
 * Capture its printed output. Quote makes any text one single-quoted shell word, and every path
 * put into a command string goes through it. WriteImage and MakeTree write files straight from
 * C++. MakeExt2 packs a folder into an ext2 image with mke2fs, and Debugfs and Ext2File read an
 * image back through debugfs, so each image a test checks comes from the host's own tools.
 */
#include "tests/main/kora/device/update_fixtures.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace update_fixtures {

namespace fs = std::filesystem;

// Reads the pipe in 4096-byte chunks until end of file. A popen failure gives "", and the
// command's exit status is not looked at.
std::string Capture(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}

bool Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // system returns -1 when no shell could be run. A command killed by a signal is not WIFEXITED,
  // so it counts as a failure just like a nonzero exit.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each ' becomes '\'' (close the quote, an escaped quote, reopen the quote), so it's becomes
// 'it'\''s' and the shell passes it on unchanged.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void WriteImage(const std::string& path, const std::string& name, size_t length, size_t bodyBytes) {
  // Bytes 0..31 are 'x', bytes 32..63 are zeroed, and then up to 32 bytes of name are copied over
  // them, with the body in 'x' after that. The result is then cut to length, so length 40 keeps
  // only 8 bytes of the name field. A length above 64 + bodyBytes adds no bytes.
  std::string bytes(64 + bodyBytes, 'x');
  std::fill(bytes.begin() + 32, bytes.begin() + 64, '\0');
  bytes.replace(32, std::min<size_t>(name.size(), 32), name.substr(0, 32));
  bytes.resize(std::min(length, bytes.size()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void MakeTree(const std::string& folder, const std::map<std::string, std::string>& entries) {
  fs::create_directories(folder);
  for (const auto& [relative, content] : entries) {
    const fs::path path = fs::path(folder) / relative;
    if (!relative.empty() && relative.back() == '/') {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    // rfind at position 0 only matches at the start, so this is a prefix test for "->".
    if (content.rfind("->", 0) == 0) {
      fs::create_symlink(content.substr(2), path);
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
  }
}

bool MakeExt2(const std::string& image, const std::string& folder, size_t bytes) {
  // The old image is removed first because truncate to an unchanged size would keep its old bytes.
  // -F lets mke2fs write to a plain file, -d fills the image from the folder, and its output is
  // thrown away.
  fs::remove(image);
  return Shell("truncate -s " + std::to_string(bytes) + " " + Quote(image) + " && mke2fs -q -t ext2 -F -d " +
               Quote(folder) + " " + Quote(image) + " >/dev/null 2>&1");
}

std::string Debugfs(const std::string& image, const std::string& request) {
  return Capture("debugfs -R " + Quote(request) + " " + Quote(image) + " 2>/dev/null");
}

std::string Ext2File(const std::string& image, const std::string& file) { return Debugfs(image, "cat " + file); }

std::string Sha256(const std::string& path) {
  const std::string line = Capture("sha256sum " + Quote(path));
  // sha256sum prints the hash, then spaces and the path; the hash is everything before the first
  // space. If the output is empty, find gives npos and the result is "".
  return line.substr(0, line.find(' '));
}

}  // namespace update_fixtures
