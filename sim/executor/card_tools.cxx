/*
 * Simulates mount, umount and the card tools dodaruz, which makes a FAT32 volume, and riduze,
 * which checks, repairs or rebuilds the recording layout, on files of the board's root. A mount is
 * only a row in a mount-table file. A vfat mount needs SimCard to find a FAT file system; an ext2
 * mount unpacks the device's image into the target folder; umount of a writable ext2 mount repacks
 * that folder into the image and then empties it. The card tools work through SimCard: they write
 * a StorageLayoutRecord and then lay out slot files from six per-directory counts.
 */
#include "sim/executor/card_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mount_table.h"
#include "sim/executor/ext2_image.h"
#include "sim/executor/sim_card.h"

namespace {

// The exit status of every mount and umount failure after the usage checks.
constexpr int kMountFailure = 32;
// Check writes the encoded record to this path below the root.
constexpr char kReport[] = "/tmp/riduze.rpt";

// The result of Parse. Lookups scan linearly: Value returns an option's first occurrence, and
// Values returns all of them in the order given.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // "-x" and its value
  std::vector<std::string> flags;                            // "-x" without value

  bool Has(const std::string& flag) const {
    for (const std::string& f : flags) {
      if (f == flag) return true;
    }
    return false;
  }
  std::string Value(const std::string& option, const std::string& fallback = "") const {
    for (const auto& [name, value] : options) {
      if (name == option) return value;
    }
    return fallback;
  }
  std::vector<std::string> Values(const std::string& option) const {
    std::vector<std::string> values;
    for (const auto& [name, value] : options) {
      if (name == option) values.push_back(value);
    }
    return values;
  }
};

// Options listed in `withValue` take the next argument.
Arguments Parse(const std::vector<std::string>& args, const std::vector<std::string>& withValue) {
  // Arguments are classed one by one, so options and positionals may be mixed in any order.
  Arguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any word not starting with '-' is positional. Combined flags such as "-ab"
    // stay one flag.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    bool takesValue = false;
    for (const std::string& option : withValue) takesValue = takesValue || option == arg;
    // An option that takes a value but comes last falls into the flags, so Value then returns its
    // fallback.
    if (takesValue && i + 1 < args.size()) {
      parsed.options.emplace_back(arg, args[++i]);
    } else {
      parsed.flags.push_back(arg);
    }
  }
  return parsed;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HasWord(const std::string& list, const std::string& word) {
  size_t start = 0;
  // Scans the comma-separated words, empty ones included, for an exact match: "rw,ro" holds "ro",
  // while "rosy" does not.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, word) == 0 && end - start == word.size()) return true;
    start = end + 1;
  }
  return false;
}

// Prints to stdout like the tools' other messages and returns 1 every time.
int Fail(const char* tool, const std::string& device, const std::string& why) {
  std::printf("%s: %s: %s, failed\n", tool, device.c_str(), why.c_str());
  return 1;
}

bool ParseBounded(const std::string& text, long limit, int* out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Rejects empty text, trailing characters, negative values and values above the limit; e.g.
  // "12x" and "-1" both fail.
  if (end == text.c_str() || *end != '\0' || value < 0 || value > limit) return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseCount(const std::string& text, int* out) { return ParseBounded(text, 1000000, out); }

// A slot file's size in bytes (the box's are 40 MiB), at most 1 GiB.
bool ParseSlotSize(const std::string& text, int* out) { return ParseBounded(text, 1L << 30, out); }

// The layout of `counts` on a card: the shares of NOR, EVT and DSM as the
// layout that is there says, else as the counts take of the card.
StorageLayoutRecord LayoutFor(const SimCard& card, const std::vector<int>& counts, uint32_t slotSize) {
  // counts must have at least StorageLayoutRecord::kShares entries.
  StorageLayoutRecord record;
  const std::optional<StorageLayoutRecord> existing = card.ReadLayout();
  const uint64_t size = card.Size();
  for (size_t dir = 0; dir < StorageLayoutRecord::kShares; ++dir) {
    record.count[dir] = static_cast<uint32_t>(counts[dir]);
    // An existing layout keeps its shares. Otherwise each share is the rounded percentage of the
    // card that the slots take: 10 slots of 40 MiB on a 4000 MiB card give (40000 MiB + 2000 MiB)
    // / 4000 MiB = 10. An empty card gives share 0.
    record.share[dir] = existing ? existing->share[dir]
                                 : (size == 0 ? 0 : (uint64_t{slotSize} * counts[dir] * 100 + size / 2) / size);
  }
  // Copies the checker id without its terminating zero.
  std::memcpy(record.id, StorageLayoutRecord::kCheckerId, sizeof(StorageLayoutRecord::kCheckerId) - 1);
  record.slotSize = slotSize;
  return record;
}

int Rebuild(SimCard& card, const Arguments& args) {
  std::vector<int> counts;
  for (const std::string& text : args.Values("-c")) {
    int count = 0;
    if (!ParseCount(text, &count)) return Fail("riduze", card.device(), "bad file count " + text);
    counts.push_back(count);
  }
  int slotSize = 0;
  // Exactly six -c counts, taken in the order given, and a nonzero -s are required. The card must
  // also hold a FAT file system before anything is written.
  if (counts.size() != 6 || !ParseSlotSize(args.Value("-s"), &slotSize) || slotSize == 0) {
    return Fail("riduze", card.device(), "needs -s SIZE and six -c COUNT");
  }
  std::string why;
  if (!card.HasFat()) return Fail("riduze", card.device(), "not a FAT32 file system");
  const StorageLayoutRecord record = LayoutFor(card, counts, static_cast<uint32_t>(slotSize));
  // The record is written before the slot files, and a failure in either step is reported with its
  // reason.
  if (!card.WriteLayout(record, &why) || !card.LayOutSlots(counts, static_cast<uint32_t>(slotSize), &why)) {
    return Fail("riduze", card.device(), why);
  }
  std::printf("riduze: %s: layout rebuilt\n", card.device().c_str());
  return 0;
}

int Check(SimCard& card, const std::string& root) {
  StorageLayoutRecord report;
  std::string verdict;
  // The layout is the checker's own: it is judged even when the file
  // system's boot sector is lost (which the information repair restores).
  if (const std::optional<StorageLayoutRecord> layout = card.ReadLayout()) {
    report = *layout;
    // State 0 means the layout and its recording folders are present; 1 means the folders are
    // missing.
    report.state = card.HasRecordingFolders() ? 0 : 1;
    verdict = report.state == 0 ? "clean" : "recording folders missing";
  } else if (!card.HasFat()) {
    report.state = 1;
    verdict = "no FAT32 file system";
  } else {
    // A FAT volume without a layout keeps the record's defaults. The report is still written, and
    // the exit status follows the default state.
    verdict = "FAT32 without recording layout";
  }
  uint8_t bytes[StorageLayoutRecord::kSize];
  report.Encode(bytes);
  // The report file is rewritten on every check, including the failing ones.
  std::ofstream out(root + kReport, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  if (!out) return Fail("riduze", card.device(), std::string("cannot write ") + kReport);
  std::printf("riduze: %s: %s\n", card.device().c_str(), verdict.c_str());
  // Any nonzero state exits with 1.
  return report.state == 0 ? 0 : 1;
}

// The tree of an ext2 mount leaves its mount point; a writable one is
// written back into its image first. When that fails the image stays as
// it was and the unmount reports the error.
int UnmountExt2(const std::string& root, const MountTable::Entry& entry) {
  int status = 0;
  // Read-only mounts skip the write-back.
  if (!HasWord(entry.options, "ro")) {
    std::string why;
    const std::string image = Ext2Image::ImageOf(root, entry.device, &why);
    if (image.empty() || !Ext2Image::Repack(entry.target, image, &why)) {
      std::printf("umount: %s: cannot write the file system back: %s\n", entry.target.c_str(), why.c_str());
      status = kMountFailure;
    }
  }
  // Runs whether or not the write-back succeeded.
  Ext2Image::Empty(entry.target);
  return status;
}

}  // namespace

int MountTool(const ToolCall& call) {
  const Arguments args = Parse(call.args, {"-t", "-o"});
  const std::string table = call.root + SimCard::kMountTable;
  std::vector<MountTable::Entry> entries = MountTable::Read(table);
  // With no positional arguments, the table is listed in mount's own output format.
  if (args.positional.empty()) {
    for (const auto& e : entries) {
      std::printf("%s on %s type %s (%s)\n", e.device.c_str(), e.target.c_str(), e.type.c_str(), e.options.c_str());
    }
    return 0;
  }
  if (args.positional.size() != 2) {
    std::printf("mount: bad usage\n");
    return 1;
  }
  const std::string& device = args.positional[0];
  const std::string& target = args.positional[1];
  const std::string type = args.Value("-t", "auto");
  const std::string options = args.Value("-o");
  // Checks the mount point first, then the device, then whether the target is already in the
  // table.
  if (!IsDirectory(target)) {
    std::printf("mount: %s: mount point does not exist.\n", target.c_str());
    return kMountFailure;
  }
  if (access(device.c_str(), F_OK) != 0) {
    std::printf("mount: %s: special device %s does not exist.\n", target.c_str(), device.c_str());
    return kMountFailure;
  }
  if (MountTable::Find(entries, target, nullptr)) {
    std::printf("mount: %s: %s already mounted or mount point busy.\n", target.c_str(), device.c_str());
    return kMountFailure;
  }
  // -r or an "ro" word records ro, otherwise rw; ro and rw words are dropped from the rest. For
  // example, -o "rw,noatime" records "rw,noatime" and -o "ro,sync" records "ro,sync".
  const bool readOnly = HasWord(options, "ro") || args.Has("-r");
  std::string recorded = readOnly ? "ro" : "rw";
  size_t start = 0;
  while (start < options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    const std::string word = options.substr(start, end - start);
    if (!word.empty() && word != "ro" && word != "rw") recorded += "," + word;
    start = end + 1;
  }
  std::string fsType = "vfat";
  // An ext2 mount unpacks the device's image into the target, so the target folder holds the files
  // while it is mounted.
  if (type == "ext2") {
    std::string why;
    const std::string image = Ext2Image::ImageOf(call.root, device, &why);
    if (image.empty() || !Ext2Image::Unpack(image, target, &why)) {
      std::printf("mount: %s: wrong fs type, bad option, bad superblock on %s (%s).\n", target.c_str(), device.c_str(),
                  why.c_str());
      return kMountFailure;
    }
    fsType = "ext2";
  } else if ((type != "vfat" && type != "auto") || !SimCard(call.root, device).HasFat()) {
    std::printf("mount: %s: wrong fs type, bad option, bad superblock on %s, missing codepage or helper program, "
                "or other error.\n", target.c_str(), device.c_str());
    return kMountFailure;
  }
  // Appended only after the file system was accepted, so a rejected mount leaves the table as it
  // was.
  entries.push_back({device, target, fsType, recorded});
  if (!MountTable::Write(table, entries)) {
    std::printf("mount: %s: cannot record the mount\n", target.c_str());
    return kMountFailure;
  }
  return 0;
}

int UmountTool(const ToolCall& call) {
  const Arguments args = Parse(call.args, {});
  if (args.positional.size() != 1) {
    std::printf("umount: bad usage\n");
    return 1;
  }
  const std::string& what = args.positional[0];
  const std::string table = call.root + SimCard::kMountTable;
  std::vector<MountTable::Entry> entries = MountTable::Read(table);
  // Scans from the newest entry, so the latest mount of that target or device is undone first;
  // each call removes exactly one entry.
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i].target == what || entries[i].device == what) {
      const MountTable::Entry entry = entries[i];
      entries.erase(entries.begin() + static_cast<long>(i));
      // The table is rewritten before the ext2 write-back, so the entry is gone even when
      // UnmountExt2 then reports a failure.
      if (!MountTable::Write(table, entries)) {
        std::printf("umount: %s: cannot record the unmount\n", what.c_str());
        return kMountFailure;
      }
      return entry.type == "ext2" ? UnmountExt2(call.root, entry) : 0;
    }
  }
  std::printf("umount: %s: not mounted.\n", what.c_str());
  return kMountFailure;
}

int DodaruzTool(const ToolCall& call) {
  // -F must be 32, its default. -s is the sectors per cluster (default 128, accepted up to a
  // million), -n is the label, and -M is a file holding a layout record.
  const Arguments args = Parse(call.args, {"-n", "-F", "-s", "-M"});
  if (args.positional.size() != 1) return Fail("dodaruz", "-", "needs one device");
  SimCard card(call.root, args.positional[0]);
  int clusterSectors = 0;
  if (args.Value("-F", "32") != "32") return Fail("dodaruz", card.device(), "only FAT32 is made");
  if (!ParseCount(args.Value("-s", "128"), &clusterSectors)) return Fail("dodaruz", card.device(), "bad -s");
  // Write access to the device file is required before anything else is done.
  if (access(card.device().c_str(), W_OK) != 0) return Fail("dodaruz", card.device(), std::strerror(errno));

  std::optional<StorageLayoutRecord> layout;
  const std::string layoutFile = args.Value("-M");
  if (!layoutFile.empty()) {
    uint8_t bytes[StorageLayoutRecord::kSize] = {};
    std::ifstream in(layoutFile, std::ios::binary);
    // A file shorter than kSize bytes sets failbit and is rejected before Decode checks the record
    // itself.
    in.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    StorageLayoutRecord record;
    if (!in || !record.Decode(bytes, static_cast<size_t>(in.gcount()))) {
      return Fail("dodaruz", card.device(), "unreadable layout " + layoutFile);
    }
    // The id is overwritten and the state reset, so any record that decodes is stored as the
    // checker's own with state 0.
    std::memcpy(record.id, StorageLayoutRecord::kCheckerId, sizeof(StorageLayoutRecord::kCheckerId) - 1);
    record.state = 0;
    layout = record;
  }

  const std::string label = args.Value("-n", "NO NAME");
  std::string why;
  if (!card.FormatFat32(static_cast<unsigned>(clusterSectors), label, &why)) return Fail("dodaruz", card.device(), why);
  // Files are erased after formatting, and any layout is written to the fresh volume after that.
  card.EraseFiles();
  if (layout) {
    // The record sizes the recording directories; the snapshot store and
    // the driving data take their shares of the card, as the layout tool
    // gives them.
    const std::vector<int> counts = {static_cast<int>(layout->count[0]),
                                     static_cast<int>(layout->count[1]),
                                     static_cast<int>(layout->count[2]),
                                     card.ShareCount(SimCard::kSnapshotPercent, layout->slotSize),
                                     SimCard::kUploadFiles,
                                     card.ShareCount(SimCard::kDrivingDataPercent, layout->slotSize)};
    // The same order as in Rebuild: the record is written first, then the slot files are laid out.
    if (!card.WriteLayout(*layout, &why) || !card.LayOutSlots(counts, layout->slotSize, &why)) {
      return Fail("dodaruz", card.device(), why);
    }
  }
  std::printf("dodaruz: %s: FAT32 volume %s, %llu sectors%s\n", card.device().c_str(), label.c_str(),
              static_cast<unsigned long long>(card.Size() / SimCard::kSectorSize), layout ? ", slot files laid out" : "");
  return 0;
}

int RiduzeTool(const ToolCall& call) {
  const Arguments args = Parse(call.args, {"-d", "-v", "-s", "-c"});
  const std::string device = args.Value("-d");
  // Only the device given with -d counts; positional arguments are ignored.
  if (device.empty()) return Fail("riduze", "-", "needs -d DEVICE");
  SimCard card(call.root, device);
  if (access(device.c_str(), F_OK) != 0) return Fail("riduze", device, "no such device");
  std::string why;
  // Of -i, -m and -r, the first one tested that is present decides the action. -i repairs the boot
  // sector and does nothing more.
  if (args.Has("-i")) {
    if (!card.RepairBootSector(&why)) return Fail("riduze", device, why);
    std::printf("riduze: %s: file-system information repaired\n", device.c_str());
    return 0;
  }
  if (args.Has("-m")) {
    // -m formats with 128 sectors per cluster (label from -v) and erases the files. Rebuild then
    // needs -s and six -c, just as -r does.
    if (!card.FormatFat32(128, args.Value("-v", "KORA22"), &why)) return Fail("riduze", device, why);
    card.EraseFiles();
    return Rebuild(card, args);
  }
  if (args.Has("-r")) return Rebuild(card, args);
  // With no mode flag, Check writes the report and exits with 1 unless the layout and its folders
  // are intact.
  return Check(card, call.root);
}
