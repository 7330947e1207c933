// A mount table in the kernel's /proc/mounts form: one line per mount,
// "device target type options 0 0", with blanks, tabs, newlines and
// backslashes of the device and target written as \ooo. On the simulated
// board the root's /proc/mounts is such a table, kept by the executor's
// mount and umount and read by the card's size stand-in.
#ifndef PLATFORM_MOUNT_TABLE_H_
#define PLATFORM_MOUNT_TABLE_H_

#include <string>
#include <vector>

class MountTable {
 public:
  struct Entry {
    std::string device;
    std::string target;
    std::string type;
    std::string options;
  };

  // The entries of the table at `hostPath` (none when it cannot be read);
  // lines with fewer than four words are skipped.
  static std::vector<Entry> Read(const std::string& hostPath);
  // Replaces the table in one step (a temporary file, then a rename).
  static bool Write(const std::string& hostPath, const std::vector<Entry>& entries);
  // The last entry mounted on `target` (a later mount hides an earlier one);
  // false when nothing is.
  static bool Find(const std::vector<Entry>& entries, const std::string& target, Entry* found);

  // The kernel's escapes of a device or target.
  static std::string Escape(const std::string& text);
  static std::string Unescape(const std::string& text);
};

#endif  // PLATFORM_MOUNT_TABLE_H_
