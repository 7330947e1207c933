// Every absolute path of the device goes through PathRoot so that the same
// binary runs on the box (no KORA7_ROOT: paths unchanged) and inside a
// simulated board or a test, whose root folder is prefixed.
#ifndef PLATFORM_PATH_ROOT_H_
#define PLATFORM_PATH_ROOT_H_

#include <cstddef>
#include <string>

class PathRoot {
 public:
  // The board's root folder from KORA7_ROOT, without a trailing '/', or the
  // empty text on the box.
  static std::string Root();

  // True when a root is set (simulated board or test).
  static bool IsSimulated();

  // `path` with the root prefixed when it is absolute and a root is set;
  // unchanged otherwise. A null path gives the empty text.
  static std::string Resolve(const char* path);
  static std::string Resolve(const std::string& path) { return Resolve(path.c_str()); }

  // The name of a named IPC object (POSIX shared memory ...) that is shared by
  // the whole host rather than by a root: unchanged on the box; under a root,
  // `name` + "." + ObjectSuffix(), so parallel boards and tests never reach
  // each other's objects. A null name gives the empty text.
  static std::string ObjectName(const char* name);

  // What the named objects of the root `root` (as KORA7_ROOT gives it) end
  // in: the root folder's base name (at most kObjectBaseName characters, for
  // a person reading /dev/shm) and 16 hex digits of the 64-bit FNV-1a hash of
  // the whole root path, so that roots of one base name in different folders
  // get objects of their own; a name of at most 255 bytes whatever the
  // root's length. Empty without a root. sim/board/board_objects.py computes
  // the same for the board's launchers and the test guard.
  static std::string ObjectSuffix(const std::string& root);

  static constexpr size_t kObjectBaseName = 64;
};

#endif  // PLATFORM_PATH_ROOT_H_
