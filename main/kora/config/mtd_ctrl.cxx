/*
 * Keeps each record as several identical copies in fixed-size slots at the start of its MTD
 * partition, chosen through kPartitions by MTDTYPE. A slot holds a little-endian length word, the
 * payload, and a sum byte. A read takes the first copy that checks; a load also rewrites stale
 * copies from that copy. A write erases and rewrites every copy group by group, body before length
 * word, and then reads the record back. Each public record operation holds mMutex from open to
 * close, so record operations on one MTDCtrl never interleave.
 */
#include "main/kora/config/mtd_ctrl.h"

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstring>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "platform/mtd_device.h"

namespace {

// The length word read from a copy whose bytes are still erased (all ones).
constexpr uint32_t kErasedLength = 0xFFFFFFFF;

// `slot` is the size in bytes of one copy; `copies` is how many consecutive slots, starting at
// offset 0, hold the record.
struct Partition {
  char path[16];
  unsigned slot;  // 0: no record kept through this class
  int copies;
};

// Indexed by MTDTYPE. ReadRecord refuses the entries whose slot is 0.
const Partition kPartitions[MTD_TYPE_COUNT] = {
    {"/dev/mtd0", 0, 0},
    {"/dev/mtd1", MTDCtrl::kRecordSlotSize, MTDCtrl::kRecordCopies},
    {"/dev/mtd2", MTDCtrl::kFaceIDSlotSize, MTDCtrl::kFaceIDCopies},
    {"/dev/mtd3", MTDCtrl::kRecordSlotSize, MTDCtrl::kRecordCopies},
    {"/dev/mtd4", MTDCtrl::kRecordSlotSize, MTDCtrl::kRecordCopies},
    {"/dev/mtd5", 0, 0},
};

// len is checked for at least 1 before the unsigned cast, so negative lengths are rejected.
// Together with the lower bound this matches MTDRDChecksum, which never accepts a length of 0.
bool FitsSlot(int len, unsigned slot) { return len >= 1 && static_cast<unsigned>(len) <= slot - MTDCtrl::kSlotOverhead; }

// Erase blocks [start, end) and the copies [firstCopy, endCopy) that lie in
// them and in no other block.
struct EraseGroup {
  unsigned long long start;
  unsigned long long end;
  int firstCopy;
  int endCopy;
};

// Copies that share an erase block are merged into one group, because erasing that block wipes all
// of them. For example, with erasesize 8, slot 6 and 3 copies: copy 0 spans block [0,8), copy 1
// starts at 6 and extends the group to 16, copy 2 starts at 12 and extends it to 24, giving one
// group {0, 24, 0, 3}. With slot 8, each copy gets its own group instead.
std::vector<EraseGroup> EraseGroups(unsigned erasesize, unsigned slot, int copies) {
  std::vector<EraseGroup> groups;
  for (int k = 0; k < copies; ++k) {
    // Computed in 64 bits so that k * slot cannot wrap for large slots.
    const unsigned long long begin = static_cast<unsigned long long>(k) * slot;
    const unsigned long long start = begin / erasesize * erasesize;
    const unsigned long long end = (begin + slot + erasesize - 1) / erasesize * erasesize;
    if (!groups.empty() && start < groups.back().end) {
      groups.back().end = end;
      groups.back().endCopy = k + 1;
    } else {
      groups.push_back({start, end, k, k + 1});
    }
  }
  return groups;
}

}  // namespace

MTDCtrl::MTDCtrl() : mMutex("") {}

MTDCtrl::~MTDCtrl() = default;

// On failure fd is set to 0 so that a later MTDClose does nothing. size and erasesize come from
// the driver and are used by the erase grouping.
bool MTDCtrl::MTDOpen(MTDTYPE type, mtd* m) {
  if (m == nullptr || type < 0 || type >= MTD_TYPE_COUNT) return false;
  const char* path = kPartitions[type].path;
  const int fd = mFlash.OpenFlash(path);
  if (fd < 0) {
    m->fd = 0;
    DeviceDebug::Print(DeviceDebug::White, "could not open mtd device: %s\n%s\n", path, "");
    return false;
  }
  mtd_info_user info;
  std::memset(&info, 0, sizeof(info));
  if (MtdDevice::Ioctl(fd, MEMGETINFO, &info) != 0) {
    mFlash.CloseFlash(static_cast<unsigned>(fd));
    m->fd = 0;
    DeviceDebug::Print(DeviceDebug::White, "could not get MTD info from %s\n%s\n", path, "");
    return false;
  }
  m->fd = fd;
  m->size = info.size;
  m->erasesize = info.erasesize;
  CopyText(m->path, path);
  return true;
}

void MTDCtrl::MTDClose(mtd* m) {
  if (m == nullptr) return;
  mFlash.CloseFlash(static_cast<unsigned>(m->fd));
  // Resetting fd makes a second close a no-op.
  m->fd = 0;
}

bool MTDCtrl::MTDReadXXX(mtd* m, unsigned char* out, int& len, unsigned slot, int copies) {
  return ReadSlots(m, out, len, slot, copies, true) == MTDReadResult::kFound;
}

bool MTDCtrl::MTDLoadXXX(mtd* m, unsigned char* out, int& len, unsigned slot, int copies) {
  return LoadSlots(m, out, len, slot, copies) == MTDReadResult::kFound;
}

// `found` is the index of the copy that was returned; mending treats it as the reference and never
// erases it.
MTDReadResult MTDCtrl::LoadSlots(mtd* m, unsigned char* out, int& len, unsigned slot, int copies) {
  int found = -1;
  const MTDReadResult result = ReadSlots(m, out, len, slot, copies, true, &found);
  if (result == MTDReadResult::kFound) MendCopies(m, out, static_cast<unsigned>(len), slot, copies, found);
  return result;
}

// Each copy is compared to the rebuilt record only over length word, payload and sum, so padding
// after the sum is ignored. The group holding `keep`, any group reaching past the partition end,
// and any group whose erase fails are left as they are. After an erase every copy in the group is
// written, but only the stale ones are counted as rewritten.
void MTDCtrl::MendCopies(mtd* m, unsigned char* payload, unsigned len, unsigned slot, int copies, int keep) {
  // The grouping divides by the erase size, so a zero erase size leaves every copy untouched.
  if (m->erasesize == 0) return;
  std::vector<unsigned char> record(slot, 0);
  MTDWRChecksum(payload, record.data(), len);
  // Length word, payload and sum: what a copy must hold to read as the record.
  const size_t recordBytes = len + kSlotOverhead;
  std::vector<unsigned char> copy(slot, 0);
  int differing = 0;
  int rewritten = 0;
  for (const EraseGroup& group : EraseGroups(m->erasesize, slot, copies)) {
    int stale = 0;
    for (int k = group.firstCopy; k < group.endCopy; ++k) {
      const bool holds = mFlash.ReadFlash(static_cast<unsigned>(m->fd), copy.data(), static_cast<unsigned>(k) * slot,
                                          slot) &&
                         std::memcmp(copy.data(), record.data(), recordBytes) == 0;
      if (!holds) ++stale;
    }
    differing += stale;
    // Erasing the group of the copy read would put that copy at risk.
    if (stale == 0 || (keep >= group.firstCopy && keep < group.endCopy) || group.end > m->size) continue;
    if (!mFlash.EraseFlash(static_cast<unsigned>(m->fd), m->erasesize, static_cast<unsigned>(group.start),
                           static_cast<unsigned>(group.end - group.start))) {
      continue;
    }
    bool written = true;
    for (int k = group.firstCopy; k < group.endCopy && written; ++k) {
      written = WriteCopy(m, record.data(), static_cast<unsigned>(k) * slot, slot);
    }
    if (written) rewritten += stale;
  }
  if (differing > 0) {
    DeviceDebug::Print(DeviceDebug::White, "%s: %d of %d copies differed from copy %02d, %d rewritten from it\n%s\n",
                       m->path, differing, copies, keep, rewritten, "");
  }
}

MTDReadResult MTDCtrl::ReadSlots(mtd* m, unsigned char* out, int& len, unsigned slot, int copies, bool logFound,
                                 int* found) {
  // `out` must hold up to slot minus kSlotOverhead bytes, the longest payload MTDRDChecksum
  // accepts.
  if (m == nullptr || out == nullptr || slot <= kSlotOverhead) return MTDReadResult::kUnreadable;
  std::vector<unsigned char> image(slot, 0);
  bool anyRead = false;
  for (int k = 0; k < copies; ++k) {
    // A copy that cannot be read is skipped, not treated as fatal, so a later copy can still
    // supply the record.
    if (!mFlash.ReadFlash(static_cast<unsigned>(m->fd), image.data(), static_cast<unsigned>(k) * slot, slot)) continue;
    anyRead = true;
    const uint32_t length = bytecodec::GetLe32(image.data());
    // An erased copy is one a write had not reached when the power went:
    // the copies after it may still hold the record.
    if (length == kErasedLength || !MTDRDChecksum(image.data(), slot)) continue;
    // Only reached once MTDRDChecksum has bounded length to the slot, so the copy stays inside
    // image.
    std::memcpy(out, image.data() + 4, length);
    len = static_cast<int>(length);
    if (found != nullptr) *found = k;
    if (logFound) DeviceDebug::Print(DeviceDebug::White, "Flash data find at %s : %02d/%02d\n%s\n", m->path, k, copies, "");
    return MTDReadResult::kFound;
  }
  // kNoRecord means at least one copy was read but none held a valid record; kUnreadable means no
  // copy could be read at all.
  return anyRead ? MTDReadResult::kNoRecord : MTDReadResult::kUnreadable;
}

// Writes the whole image, length word included, to each slot in order without erasing. The first
// failed write returns false, and the copies before it already hold the new image.
bool MTDCtrl::MTDWriteXXX(mtd* m, unsigned char* data, int len, unsigned slot, int copies) {
  if (m == nullptr || data == nullptr || !FitsSlot(len, slot)) return false;
  std::vector<unsigned char> image(slot, 0);
  MTDWRChecksum(data, image.data(), static_cast<unsigned>(len));
  for (int k = 0; k < copies; ++k) {
    if (!mFlash.WriteFlash(static_cast<unsigned>(m->fd), image.data(), static_cast<unsigned>(k) * slot, slot)) {
      return false;
    }
  }
  return true;
}

// Stops at the first group that cannot be erased or written. Earlier groups then hold the new
// record and later groups still hold the old one, so a read may return either.
bool MTDCtrl::RewriteCopies(mtd* m, unsigned char* image, unsigned slot, int copies) {
  if (m->erasesize == 0 || m->size == 0) return false;
  for (const EraseGroup& group : EraseGroups(m->erasesize, slot, copies)) {
    if (group.end > m->size ||
        !mFlash.EraseFlash(static_cast<unsigned>(m->fd), m->erasesize, static_cast<unsigned>(group.start),
                           static_cast<unsigned>(group.end - group.start))) {
      DeviceDebug::Print(DeviceDebug::White, "erase of %s failed at copy %d, record not written there\n%s\n", m->path,
                         group.firstCopy, "");
      return false;
    }
    for (int k = group.firstCopy; k < group.endCopy; ++k) {
      if (!WriteCopy(m, image, static_cast<unsigned>(k) * slot, slot)) return false;
    }
  }
  return true;
}

// `image` is a full slot, with the length word in its first 4 bytes.
bool MTDCtrl::WriteCopy(mtd* m, unsigned char* image, unsigned offset, unsigned slot) {
  // Until its length word is written the copy reads as erased, so a write
  // cut short never leaves a copy that passes for a record.
  const unsigned fd = static_cast<unsigned>(m->fd);
  return mFlash.WriteFlash(fd, image + 4, offset + 4, slot - 4) && mFlash.WriteFlash(fd, image, offset, 4);
}

// EraseFlash refuses the call unless the partition size is a multiple of a nonzero erase size.
bool MTDCtrl::MTDEraseAll(mtd* m) {
  if (m == nullptr) return false;
  return mFlash.EraseFlash(static_cast<unsigned>(m->fd), m->erasesize, 0, m->size);
}

// `dst` must hold len plus kSlotOverhead bytes. For example, with payload "AB" the bytes are 02 00
// 00 00, 'A', 'B', then the Sum8 of those two bytes.
void MTDCtrl::MTDWRChecksum(unsigned char* src, unsigned char* dst, unsigned len) {
  bytecodec::PutLe32(dst, len);
  if (len > 0) std::memcpy(dst + 4, src, len);
  dst[4 + len] = bytecodec::Sum8(src, len);
}

bool MTDCtrl::MTDRDChecksum(unsigned char* slot, unsigned slotsize) {
  if (slot == nullptr || slotsize <= kSlotOverhead) return false;
  const uint32_t length = bytecodec::GetLe32(slot);
  // This also rejects the all-ones length of an erased copy, because it exceeds any slot.
  if (length < 1 || length > slotsize - kSlotOverhead) return false;
  return bytecodec::Sum8(slot + 4, length) == slot[4 + length];
}

MTDReadResult MTDCtrl::MTDReadRecord(MTDTYPE type, unsigned char* out, int& len) {
  return ReadRecord(type, out, len, false);
}

MTDReadResult MTDCtrl::MTDLoadRecord(MTDTYPE type, unsigned char* out, int& len) {
  return ReadRecord(type, out, len, true);
}

MTDReadResult MTDCtrl::ReadRecord(MTDTYPE type, unsigned char* out, int& len, bool mend) {
  // Partitions without a slot size (the first and last table entries) are not record stores and
  // report kUnreadable.
  if (type < 0 || type >= MTD_TYPE_COUNT || kPartitions[type].slot == 0) return MTDReadResult::kUnreadable;
  std::lock_guard<C11Mutex<std::recursive_timed_mutex>> lock(mMutex);
  mtd m = {};
  if (!MTDOpen(type, &m)) return MTDReadResult::kUnreadable;
  const Partition& partition = kPartitions[type];
  // Only a load (MTDLoadRecord) mends copies; a plain read leaves the flash untouched.
  const MTDReadResult result = mend ? LoadSlots(&m, out, len, partition.slot, partition.copies)
                                    : ReadSlots(&m, out, len, partition.slot, partition.copies, true);
  MTDClose(&m);
  return result;
}

bool MTDCtrl::WriteRecord(MTDTYPE type, unsigned char* data, int len) {
  std::lock_guard<C11Mutex<std::recursive_timed_mutex>> lock(mMutex);
  const Partition& partition = kPartitions[type];
  // The size check comes before the node is opened, so an oversized record never causes an erase.
  if (data == nullptr || !FitsSlot(len, partition.slot)) {
    DeviceDebug::Print(DeviceDebug::White, "record of %d bytes does not fit a slot of %s\n%s\n", len, partition.path, "");
    return false;
  }
  mtd m = {};
  if (!MTDOpen(type, &m)) return false;
  std::vector<unsigned char> image(partition.slot, 0);
  MTDWRChecksum(data, image.data(), static_cast<unsigned>(len));
  bool ok = RewriteCopies(&m, image.data(), partition.slot, partition.copies);
  if (ok) {
    std::vector<unsigned char> back(partition.slot, 0);
    int backLength = 0;
    // The read-back returns the first copy that checks, without logging, and it must match the
    // data byte for byte. A mismatch makes the write report false even though the copies have been
    // rewritten.
    ok = ReadSlots(&m, back.data(), backLength, partition.slot, partition.copies, false) == MTDReadResult::kFound &&
         backLength == len &&
         std::memcmp(back.data(), data, static_cast<size_t>(len)) == 0;
    if (!ok) DeviceDebug::Print(DeviceDebug::White, "record written to %s does not read back\n%s\n", partition.path, "");
  }
  MTDClose(&m);
  return ok;
}

bool MTDCtrl::EraseRecord(MTDTYPE type) {
  std::lock_guard<C11Mutex<std::recursive_timed_mutex>> lock(mMutex);
  mtd m = {};
  if (!MTDOpen(type, &m)) return false;
  // Erases the whole partition, so no copy survives.
  const bool erased = MTDEraseAll(&m);
  MTDClose(&m);
  return erased;
}

bool MTDCtrl::MTDReadSerial(unsigned char* out, int& len) {
  // These wrappers merge kNoRecord and kUnreadable into false. Callers that must tell an absent
  // record from an unreadable one call MTDReadRecord or MTDLoadRecord instead.
  return MTDReadRecord(MTD_SERIAL, out, len) == MTDReadResult::kFound;
}
bool MTDCtrl::MTDReadConfig(unsigned char* out, int& len) {
  return MTDReadRecord(MTD_CONFIG, out, len) == MTDReadResult::kFound;
}
bool MTDCtrl::MTDReadFaceID(unsigned char* out, int& len) {
  return MTDReadRecord(MTD_FACEID, out, len) == MTDReadResult::kFound;
}
bool MTDCtrl::MTDReadGaze(unsigned char* out, int& len) {
  return MTDReadRecord(MTD_GAZE, out, len) == MTDReadResult::kFound;
}

bool MTDCtrl::MTDWriteSerial(unsigned char* data, int len) { return WriteRecord(MTD_SERIAL, data, len); }
bool MTDCtrl::MTDWriteConfig(unsigned char* data, int len) { return WriteRecord(MTD_CONFIG, data, len); }
bool MTDCtrl::MTDWriteFaceID(unsigned char* data, int len) { return WriteRecord(MTD_FACEID, data, len); }
bool MTDCtrl::MTDWriteGaze(unsigned char* data, int len) { return WriteRecord(MTD_GAZE, data, len); }

bool MTDCtrl::MTDEraseSerial() { return EraseRecord(MTD_SERIAL); }
bool MTDCtrl::MTDEraseFaceID() { return EraseRecord(MTD_FACEID); }
bool MTDCtrl::MTDEraseGaze() { return EraseRecord(MTD_GAZE); }
