// The record store on the MTD partitions. Each partition keeps one record
// kind as several identical copies in fixed-size slots:
//
//   offset 0      u32 LE  payload length L (1 .. slot size - 5)
//   offset 4      L bytes payload
//   offset 4 + L  u8      sum of the payload bytes modulo 256
//   then          zeros to the end of the slot
//
// A record write goes over the copies one erase group after another (the
// erase blocks that a copy covers, with any copy that shares one of them):
// erase the group, write its copies, each payload first and its length word
// last. A power cut at any moment thus leaves the copies of the other groups
// valid, the new ones before and the old ones after, so a valid copy stays
// on flash whenever the copies span more than one group. A read takes the
// first valid copy and skips erased and damaged ones.
//
// A cut save leaves copies that disagree: the first ones new, the rest old.
// Were they left so, the next save's cut could fall back past the record the
// box came back with to the one before it. The load at start-up therefore
// rewrites every copy that does not hold the record it read from that one,
// group by group, leaving alone the copy read (and any copy sharing an erase
// block with it): a cut during that mend still finds the copy read, and
// after it a cut save can only fall back to the record the box came back
// with. Every public operation opens the node, works and closes it, under
// the object's lock.
#ifndef MAIN_KORA_MTD_CTRL_H_
#define MAIN_KORA_MTD_CTRL_H_

#include <cstdint>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/config/flash_memory_ctrl.h"

// Index into the partition table.
enum MTDTYPE {
  MTD_FIRMWARE = 0,  // read directly by the firmware updater, not through this class
  MTD_SERIAL = 1,
  MTD_FACEID = 2,  // the old-format face-ID archive
  MTD_CONFIG = 3,
  MTD_GAZE = 4,
  MTD_SPARE = 5,
  MTD_TYPE_COUNT = 6,
};

// Outcome of a record read.
enum class MTDReadResult {
  kFound,       // a valid copy
  kNoRecord,    // the partition reads, but holds no valid copy (erased or damaged)
  kUnreadable,  // the node cannot be opened or queried, or no slot could be read
};

// One opened partition, filled by MTDCtrl::MTDOpen.
struct mtd {
  int fd;              // 0: not open
  uint32_t size;       // partition size (MEMGETINFO)
  uint32_t erasesize;  // erase-block size (MEMGETINFO)
  char path[16];       // device path of the table entry
};

class MTDCtrl {
 public:
  static constexpr unsigned kSlotOverhead = 5;  // length word and checksum byte
  static constexpr unsigned kRecordSlotSize = 4096;
  static constexpr int kRecordCopies = 8;
  static constexpr unsigned kFaceIDSlotSize = 204800;
  static constexpr int kFaceIDCopies = 2;
  // Largest payload of a serial, configuration or gaze record.
  static constexpr unsigned kRecordPayloadLimit = kRecordSlotSize - kSlotOverhead;

  MTDCtrl();
  virtual ~MTDCtrl();

  MTDCtrl(const MTDCtrl&) = delete;
  MTDCtrl& operator=(const MTDCtrl&) = delete;

  bool MTDOpen(MTDTYPE type, mtd* m);
  void MTDClose(mtd* m);
  // Generic read of an opened partition: the first valid copy into `out`
  // (at least slot - 5 bytes), its length into `len`.
  bool MTDReadXXX(mtd* m, unsigned char* out, int& len, unsigned slot, int copies);
  // Generic load of an opened partition: MTDReadXXX, then every other copy
  // that does not hold the record found is rewritten from it, the found
  // copy and its erase group left untouched. Logs one line when a copy
  // differed.
  bool MTDLoadXXX(mtd* m, unsigned char* out, int& len, unsigned slot, int copies);
  // Generic write of `copies` slot images into an opened, erased partition.
  // Refuses a payload outside 1 .. slot - 5 bytes.
  bool MTDWriteXXX(mtd* m, unsigned char* data, int len, unsigned slot, int copies);
  bool MTDEraseAll(mtd* m);
  // Builds a slot image in `dst` (at least len + 5 bytes): length word,
  // payload, checksum byte.
  void MTDWRChecksum(unsigned char* src, unsigned char* dst, unsigned len);
  // Whether a slot image is valid: 1 <= L <= slotsize - 5 and the sum matches.
  bool MTDRDChecksum(unsigned char* slot, unsigned slotsize);

  // Record reads: `out` holds at least slot size - 5 bytes.
  MTDReadResult MTDReadRecord(MTDTYPE type, unsigned char* out, int& len);
  // The read at start-up, before anything saves the record: as
  // MTDReadRecord, and the copies are mended from the one read (MTDLoadXXX).
  MTDReadResult MTDLoadRecord(MTDTYPE type, unsigned char* out, int& len);
  bool MTDReadSerial(unsigned char* out, int& len);
  bool MTDReadConfig(unsigned char* out, int& len);
  bool MTDReadFaceID(unsigned char* out, int& len);
  bool MTDReadGaze(unsigned char* out, int& len);

  // Record writes: a payload that does not fit a slot is refused before
  // anything is erased; true only when the record reads back as written.
  bool MTDWriteSerial(unsigned char* data, int len);
  bool MTDWriteConfig(unsigned char* data, int len);
  bool MTDWriteFaceID(unsigned char* data, int len);
  bool MTDWriteGaze(unsigned char* data, int len);

  bool MTDEraseSerial();
  bool MTDEraseFaceID();
  bool MTDEraseGaze();

 private:
  bool WriteRecord(MTDTYPE type, unsigned char* data, int len);
  // Erases and writes the copies of the slot image group by group; false at
  // the first erase or write that fails (the groups not reached keep what
  // they held).
  bool RewriteCopies(mtd* m, unsigned char* image, unsigned slot, int copies);
  // One copy of a slot image at `offset`: the payload, then the length word.
  bool WriteCopy(mtd* m, unsigned char* image, unsigned offset, unsigned slot);
  bool EraseRecord(MTDTYPE type);
  MTDReadResult ReadRecord(MTDTYPE type, unsigned char* out, int& len, bool mend);
  // The first valid copy; its index into `found` (when given).
  MTDReadResult ReadSlots(mtd* m, unsigned char* out, int& len, unsigned slot, int copies, bool logFound,
                          int* found = nullptr);
  // ReadSlots, then MendCopies from the copy found.
  MTDReadResult LoadSlots(mtd* m, unsigned char* out, int& len, unsigned slot, int copies);
  // Rewrites, group by group, the copies that do not hold the record
  // `payload`, but not copy `keep` nor any copy sharing an erase block
  // with it; a group whose erase or write fails is left and the next tried.
  void MendCopies(mtd* m, unsigned char* payload, unsigned len, unsigned slot, int copies, int keep);

  C11Mutex<std::recursive_timed_mutex> mMutex;
  FlashMemoryCtrl mFlash;
};

#endif  // MAIN_KORA_MTD_CTRL_H_
