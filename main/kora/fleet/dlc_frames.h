// DlcFrames: the frames of the DLC terminal's link, built byte by byte.
// A frame is 0x10 0x02, type, sub (none in an ACK), payload, a 16-bit sum
// (high byte first) of type, sub and the payload as it stands, 0x10 0x03.
// Every 0x10 of the payload is sent twice (DLE stuffing); type, sub and
// sum never are, so a sum that holds 0x10 would read as a frame mark: a
// snapshot block is cut shorter until its sum holds none (BlockLength).
#ifndef MAIN_KORA_FLEET_DLC_FRAMES_H_
#define MAIN_KORA_FLEET_DLC_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class DlcFrames {
 public:
  static constexpr uint8_t kDle = 0x10;
  static constexpr uint8_t kStx = 0x02;
  static constexpr uint8_t kEtx = 0x03;
  static constexpr uint8_t kTypeData = 0xFA;
  static constexpr uint8_t kTypeSnapshot = 0xFE;
  static constexpr uint8_t kTypeAck = 0x06;
  static constexpr uint8_t kTypeNack = 0x15;
  // Snapshot subs: the box's start, data, end; the terminal's answers.
  static constexpr uint8_t kSnpStart = 0x00;
  static constexpr uint8_t kSnpData = 0x01;
  static constexpr uint8_t kSnpEnd = 0x02;
  static constexpr uint8_t kSnpInitAccepted = 0x03;
  static constexpr uint8_t kSnpBlockSaved = 0x04;
  static constexpr uint8_t kSnpFinished = 0x05;
  static constexpr uint8_t kSnpStorageError = 0x06;
  // The most payload bytes of a snapshot data block.
  static constexpr size_t kMaxBlock = 227;
  // The 7 date bytes that open a snapshot's first block.
  static constexpr size_t kDateBytes = 7;
  // The 'y' 'T' report: 'y' 'T' and 24 bytes.
  static constexpr size_t kReportSize = 26;

  // The 16-bit sum of `len` bytes.
  static uint16_t Checksum(const uint8_t* data, size_t len);
  // The number of 0x10 bytes.
  static int DLECount(const uint8_t* data, size_t len);
  // A 0xFA sub 1 frame of `payload` (stuffed unless `noStuff`).
  static std::vector<uint8_t> EncodeDlc(const uint8_t* payload, size_t len, bool noStuff = false);
  // A 0xFE frame of `sub`; the payload (stuffed) only for sub 1.
  static std::vector<uint8_t> EncodeDlcSNP(uint8_t sub, const uint8_t* payload = nullptr, size_t len = 0);
  // 10 02 06 00 06 10 03 and 10 02 15 01 00 16 10 03.
  static std::vector<uint8_t> Ack();
  static std::vector<uint8_t> Nack();
  // The longest length up to `want` (at least 1) whose snapshot data
  // block's sum holds no 0x10 byte.
  static size_t BlockLength(const uint8_t* data, size_t want);
  // The data blocks of an image when none is cut short: its size and the
  // 7 date bytes in 227-byte blocks.
  static size_t NominalBlockCount(size_t imageSize);

 private:
  static std::vector<uint8_t> Frame(const uint8_t* head, size_t headLen, const uint8_t* payload, size_t len,
                                    bool stuff);
};

#endif  // MAIN_KORA_FLEET_DLC_FRAMES_H_
