/*
 * Reads and writes mount tables in the /proc/mounts layout. The device and target are escaped and
 * unescaped with the kernel's octal codes, while type and options are written as they are. Write
 * builds a temporary file and renames it over the table. Find scans the parsed entries for the
 * last one on a target.
 */
#include "platform/mount_table.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Characters the kernel writes as \ooo in a device or target.
bool NeedsEscape(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\\'; }

}  // namespace

std::string MountTable::Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (NeedsEscape(c)) {
      char code[5];
      // Each escaped character becomes a backslash and three octal digits, so a blank becomes
      // "\040"; code[5] leaves room for the NUL.
      std::snprintf(code, sizeof(code), "\\%03o", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string MountTable::Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
        IsOctal(text[i + 3]) && text[i + 1] <= '3') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      // Skips the three digits just decoded, so "a\040b" gives "a b".
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<MountTable::Entry> MountTable::Read(const std::string& hostPath) {
  std::vector<Entry> entries;
  std::ifstream in(hostPath);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Entry entry;
    // Only the first four words are used, so the trailing "0 0" is ignored.
    if (words >> entry.device >> entry.target >> entry.type >> entry.options) {
      entry.device = Unescape(entry.device);
      entry.target = Unescape(entry.target);
      entries.push_back(entry);
    }
  }
  return entries;
}

bool MountTable::Write(const std::string& hostPath, const std::vector<Entry>& entries) {
  // The temporary file sits next to the table, so the rename stays within one file system.
  const std::string temporary = hostPath + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const Entry& e : entries) {
      out << Escape(e.device) << ' ' << Escape(e.target) << ' ' << e.type << ' ' << e.options << " 0 0\n";
    }
    // Flushing first makes buffered write errors show in the stream state before it is checked.
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  // The rename replaces the table in one step: readers see either the old table or the new one. On
  // failure the old table stays.
  if (std::rename(temporary.c_str(), hostPath.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool MountTable::Find(const std::vector<Entry>& entries, const std::string& target, Entry* found) {
  bool any = false;
  for (const Entry& e : entries) {
    if (e.target != target) continue;
    any = true;
    // Later matches overwrite earlier ones, so `found` ends as the last entry on the target.
    if (found != nullptr) *found = e;
  }
  return any;
}
