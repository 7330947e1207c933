// Files the system update's tests put on a board: image files with their
// 64-byte header, ext2 images made from a folder with the host's mke2fs,
// and what the host's debugfs reads back from one.
#ifndef TESTS_MAIN_KORA_DEVICE_UPDATE_FIXTURES_H_
#define TESTS_MAIN_KORA_DEVICE_UPDATE_FIXTURES_H_

#include <cstddef>
#include <map>
#include <string>

namespace update_fixtures {

// Runs a shell command on the host; whether it exited 0.
bool Shell(const std::string& command);
// What a shell command on the host printed.
std::string Capture(const std::string& command);
std::string Quote(const std::string& text);

// An image file at the host path `path`: `length` bytes (at most 64 of
// them header) with `name` from byte 32, the rest filled with 'x'.
void WriteImage(const std::string& path, const std::string& name, size_t length = 64, size_t bodyBytes = 100);

// A folder tree: relative path -> file content; a content starting with
// "->" makes a symbolic link to the rest, one ending in '/' a folder.
void MakeTree(const std::string& folder, const std::map<std::string, std::string>& entries);
// An ext2 image of `bytes` bytes at `image` holding `folder`'s tree.
bool MakeExt2(const std::string& image, const std::string& folder, size_t bytes);
// debugfs's answer to `request` on `image` (its banner left out).
std::string Debugfs(const std::string& image, const std::string& request);
// The content of `file` in the ext2 `image` ("" when absent).
std::string Ext2File(const std::string& image, const std::string& file);
// The host's sha256sum of a file.
std::string Sha256(const std::string& path);

}  // namespace update_fixtures

#endif  // TESTS_MAIN_KORA_DEVICE_UPDATE_FIXTURES_H_
