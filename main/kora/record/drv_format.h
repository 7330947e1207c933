// The driving-data log on the card and its index in flash: byte layouts and
// their field-by-field encoding (little-endian, packed).
//
// DRV file ("data_%05d.drv", a 40 MiB slot file of /mnt/sdcard/DRV):
//      0  main header (583 bytes), rewritten at every open
//    583  block table header (72): 0x20 0x00 'D' 'M', u32 block count, zeros
//    655  block table, 56 entries of 11: u32 start second, i16 local-time
//         offset in minutes, u8 daylight flag, u32 file position of the block
//   4751  blocks, back to back: a block header (87) and its 120-byte records
//
// Block header: '0' '0' 'D' 'M', start time (u32 second, i16 offset, u8
// daylight), end time (the same form), u8 records per second (10), u32
// record count, zeros.
//
// Index (bytes 0-77 of NAND partition 3, in front of the log ring): u32 file
// index, u32 write position, u32 block count, 64 zeros, CRC-16/CCITT-FALSE
// of bytes 0-75.
#ifndef MAIN_KORA_RECORD_DRV_FORMAT_H_
#define MAIN_KORA_RECORD_DRV_FORMAT_H_

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace drvformat {

constexpr uint32_t kFileSize = 41943040;  // the slot file: 40 MiB
constexpr size_t kMainHeaderSize = 583;
constexpr uint32_t kTableHeaderOffset = 583;
constexpr size_t kTableHeaderSize = 72;
constexpr uint32_t kTableOffset = 655;
constexpr size_t kTableEntrySize = 11;
constexpr uint32_t kMaxBlocks = 56;
constexpr uint32_t kBlocksOffset = 4751;
constexpr size_t kBlockHeaderSize = 87;
constexpr size_t kRecordSize = 120;
constexpr uint8_t kRecordsPerSecond = 10;

static_assert(kTableHeaderOffset == kMainHeaderSize, "the table header follows the main header");
static_assert(kTableOffset == kTableHeaderOffset + kTableHeaderSize, "the table follows its header");
static_assert(kTableOffset + kMaxBlocks * kTableEntrySize <= kBlocksOffset, "the table ends before the blocks");

// Main header fields.
constexpr size_t kMainMacOffset = 6;
constexpr size_t kMainMacSize = 64;
constexpr size_t kMainVersionOffset = 70;
constexpr size_t kMainVersionSize = 32;
constexpr size_t kMainSerialOffset = 102;
constexpr size_t kMainSerialSize = 32;
constexpr size_t kMainModelOffset = 262;
constexpr size_t kMainModelSize = 64;
constexpr size_t kMainFlagOffset = 326;
static_assert(kMainVersionOffset == kMainMacOffset + kMainMacSize, "version after the MAC");
static_assert(kMainSerialOffset == kMainVersionOffset + kMainVersionSize, "serial after the version");
static_assert(kMainModelOffset == kMainSerialOffset + kMainSerialSize + 128, "128 zeros before the model text");
static_assert(kMainFlagOffset == kMainModelOffset + kMainModelSize, "flag after the model text");

// Block header fields.
constexpr size_t kBlockStartOffset = 4;
constexpr size_t kBlockEndOffset = 11;
constexpr size_t kBlockRateOffset = 18;
constexpr size_t kBlockCountOffset = 19;
constexpr size_t kTimeSize = 7;  // u32 second, i16 offset, u8 daylight
static_assert(kBlockEndOffset == kBlockStartOffset + kTimeSize, "end time after start time");
static_assert(kBlockRateOffset == kBlockEndOffset + kTimeSize, "rate after end time");
static_assert(kBlockCountOffset + 4 <= kBlockHeaderSize, "count inside the header");

// Record fields (one sample, 100 ms).
constexpr size_t kRecSpeed = 0;        // u8 km/h
constexpr size_t kRecRpm = 1;          // u16
constexpr size_t kRecDrowsy = 3;       // u8 flag
constexpr size_t kRecDistracted = 4;   // u8 flag
constexpr size_t kRecPhone = 5;        // u8 flag
constexpr size_t kRecSmoking = 6;      // u8 flag
constexpr size_t kRecSeatbelt = 7;     // u8 flag: belt not worn
constexpr size_t kRecRecording = 8;    // u8: 0 off, 1 on, 2 on with voice
constexpr size_t kRecGpsValid = 9;     // u8
constexpr size_t kRecSatellites = 10;  // u8
constexpr size_t kRecLatitude = 11;    // f64
constexpr size_t kRecLongitude = 19;   // f64
constexpr size_t kRecGpsWords = 27;    // 16 bytes of the board's GPS block
constexpr size_t kRecGpsWordsSize = 16;
constexpr size_t kRecTime = 43;        // u32 second
constexpr size_t kRecOffset = 47;      // i16 minutes
constexpr size_t kRecDaylight = 49;    // u8
constexpr size_t kRecMillis = 50;      // u16
constexpr size_t kRecImpact = 52;      // u8
constexpr size_t kRecGsensor = 55;     // three i16
constexpr size_t kRecStatus = 61;      // u8 bits
constexpr size_t kRecIgnition = 62;    // u8
constexpr size_t kRecThermal = 96;     // u8
constexpr size_t kRecVolts = 97;       // u8 volts
constexpr size_t kRecSnr = 100;        // u16
static_assert(kRecLongitude == kRecLatitude + 8 && kRecGpsWords == kRecLongitude + 8, "position fields");
static_assert(kRecTime == kRecGpsWords + kRecGpsWordsSize, "time after the GPS words");
static_assert(kRecOffset == kRecTime + 4 && kRecDaylight == kRecOffset + 2 && kRecMillis == kRecDaylight + 1,
              "time fields");
static_assert(kRecGsensor + 6 == kRecStatus && kRecIgnition == kRecStatus + 1, "sensor and status fields");
static_assert(kRecSnr + 2 <= kRecordSize, "record fields inside the record");

// Status bits of the record.
constexpr uint8_t kStatusCameraCovered = 0x20;

// The index.
constexpr size_t kIndexSize = 78;
constexpr size_t kIndexCrcOffset = 76;
static_assert(kIndexCrcOffset + 2 == kIndexSize, "the CRC ends the index");

// A time as the log stores it.
struct DrvTime {
  uint32_t seconds = 0;         // since the epoch
  int16_t offsetMinutes = 0;    // local time minus UTC
  uint8_t daylight = 0;         // 1 while daylight-saving time applies
};

// The local-time form of `time` (localtime_r).
DrvTime LocalDrvTime(time_t time);

struct _drv_main_t {
  char mac[kMainMacSize] = {};
  char version[kMainVersionSize] = {};
  char serial[kMainSerialSize] = {};
};

// Writes the 583-byte main header.
void EncodeMainHeader(const _drv_main_t& main, uint8_t* out);
// Writes the 72-byte block table header for `blocks` blocks.
void EncodeTableHeader(uint32_t blocks, uint8_t* out);
// Writes one 11-byte table entry.
void EncodeTableEntry(const DrvTime& start, uint32_t position, uint8_t* out);
// Writes the 87-byte block header.
void EncodeBlockHeader(const DrvTime& start, const DrvTime& end, uint32_t records, uint8_t* out);
void EncodeTime(const DrvTime& time, uint8_t* out);

// Where the next block goes.
struct DrvIndex {
  uint32_t file = 0;
  uint32_t position = kBlocksOffset;
  uint32_t blocks = 0;  // blocks already in the file
};

void EncodeIndex(const DrvIndex& index, uint8_t* out);
// The stored index, when `length` covers it and its CRC matches.
bool DecodeIndex(const uint8_t* bytes, size_t length, DrvIndex* index);

// What the stored index gives for the next block.
struct DrvIndexChoice {
  enum Outcome {
    kDefaults,  // unreadable or a bad CRC: file 0 at the first block
    kStored,    // the stored place
    kNextFile,  // the stored file holds its 56 blocks: the next file
    kRejected,  // a stored file that does not exist or a position outside the blocks
  };
  DrvIndex index;
  Outcome outcome = kDefaults;
  DrvIndex stored;  // as read (kStored, kNextFile, kRejected)
};

// Chooses the place of the next block from the bytes read at the start of
// the partition. `files` is the number of DRV files on the card and
// `fileExists` says whether a file index names one. The chosen file index
// is below `files` (when there is any) and the position lies in
// kBlocksOffset..kFileSize, whatever the bytes hold.
DrvIndexChoice ChooseIndex(const uint8_t* bytes, size_t length, uint32_t files,
                           const std::function<bool(uint32_t)>& fileExists);

// "data_NNNNN.drv": the names of the card's DRV files (a computer's
// "._data_00001.drv" or other files are not).
bool IsDataFileName(const char* name);

}  // namespace drvformat

#endif  // MAIN_KORA_RECORD_DRV_FORMAT_H_
