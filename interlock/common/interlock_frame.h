// The interlock frame: a 19-byte header, a body and the 4-byte end mark.
//
//   offset  size  field
//        0     4  Stx             "VX", 0x00, 0x01
//        4     1  APIMsgType      0..28
//        5     1  Direction       0 request, 1 response
//        6     4  SrcComponentID  sender
//       10     4  DstComponentID  addressee
//       14     1  NextPacket      always 0 in frames built here
//       15     4  Length          bytes after the header, end mark included
//       19         body (Length - 4 bytes), then the end mark "VX", 0x00, 0x02
//
// Every multi-byte number is big-endian. `_commonheader` holds the header
// bytes exactly as they travel (byte arrays, so its layout does not depend on
// the compiler); its accessors read and write the numbers through the byte
// toolkit.
#ifndef INTERLOCK_COMMON_INTERLOCK_FRAME_H_
#define INTERLOCK_COMMON_INTERLOCK_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "main/kora/base/byte_codec.h"

namespace interlock {

constexpr uint8_t kStx[4] = {'V', 'X', 0x00, 0x01};
constexpr uint8_t kEtx[4] = {'V', 'X', 0x00, 0x02};
constexpr size_t kHeaderSize = 19;
constexpr size_t kEtxSize = 4;
// A frame with an empty body: header and end mark, Length 4.
constexpr size_t kEmptyFrameSize = kHeaderSize + kEtxSize;

// Message types; the names of the request/response handler pairs.
enum MsgType : uint8_t {
  kSetSmartPhoneState = 0,
  kCheckRemoteServer = 1,
  kCheckLocalDevice = 2,
  kInformLocalDevice = 3,
  kInformServer = 4,
  kInformInterlockDone = 5,
  kReadInterlockTable = 6,
  kCheckKeepalive = 7,
  kLogin = 8,
  kLogout = 9,
  kCheckCalibration = 10,
  kReadVehicleSignal = 11,
  kWriteVehicleFile = 12,
  kSpeedCorrection = 13,
  kReadDeviceVersion = 14,
  kReadSerialNumber = 15,
  kLivePlay = 16,
  kLiveDone = 17,
  kPlaySound = 18,
  kDiagnosis = 19,
  kReadConf = 20,
  kWriteConf = 21,
  kDoRecord = 22,
  kRecList = 23,
  kDownloadVideo = 24,
  kRestore = 25,
  kUpdate = 26,
  kLog = 27,
  kCmdFaceId = 28,
};
constexpr int kLastMsgType = kCmdFaceId;

// The type's name as the handlers are called ("Login", "Read_DeviceVersion"
// ...); "" for a value above 28.
const char* MsgTypeName(int type);

constexpr uint8_t kRequest = 0;
constexpr uint8_t kResponse = 1;

}  // namespace interlock

#pragma pack(push, 1)
struct _commonheader {
  uint8_t Stx[4];
  uint8_t APIMsgType;
  uint8_t Direction;
  uint8_t SrcComponentID[4];
  uint8_t DstComponentID[4];
  uint8_t NextPacket;
  uint8_t Length[4];

  uint32_t src() const { return bytecodec::GetBe32(SrcComponentID); }
  uint32_t dst() const { return bytecodec::GetBe32(DstComponentID); }
  uint32_t length() const { return bytecodec::GetBe32(Length); }
  void set_src(uint32_t id) { bytecodec::PutBe32(SrcComponentID, id); }
  void set_dst(uint32_t id) { bytecodec::PutBe32(DstComponentID, id); }
  void set_length(uint32_t length) { bytecodec::PutBe32(Length, length); }
  bool HasStx() const;
};
#pragma pack(pop)

static_assert(offsetof(_commonheader, Stx) == 0, "Stx at 0");
static_assert(offsetof(_commonheader, APIMsgType) == 4, "APIMsgType at 4");
static_assert(offsetof(_commonheader, Direction) == 5, "Direction at 5");
static_assert(offsetof(_commonheader, SrcComponentID) == 6, "SrcComponentID at 6");
static_assert(offsetof(_commonheader, DstComponentID) == 10, "DstComponentID at 10");
static_assert(offsetof(_commonheader, NextPacket) == 14, "NextPacket at 14");
static_assert(offsetof(_commonheader, Length) == 15, "Length at 15");
static_assert(sizeof(_commonheader) == interlock::kHeaderSize, "the header is 19 bytes");

// A parsed frame: the header and a copy of the Length bytes after it (the
// body and the end mark).
struct _commonpacket {
  _commonheader header{};
  std::vector<uint8_t> body;
};

#endif  // INTERLOCK_COMMON_INTERLOCK_FRAME_H_
