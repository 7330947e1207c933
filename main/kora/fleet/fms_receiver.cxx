/*
 * Reassembles the terminal's frames on one FMS link with a state machine. OnReadSerial copies at
 * most mNeed bytes into mArea, and each time the requested bytes are in, Step looks at the frame
 * so far. Step either asks for the next fixed or declared-length part through Expect, or checks
 * the whole frame, calls the handler and goes back to idle through ResetAndAsk. Firmware frames
 * are streamed block by block into a file, and that download state (mDownloading, block counters,
 * mLastBlock) lives across frames until DropDownloadLocked or the last block ends it. Every public
 * entry point takes the shared handler lock before it touches this state.
 */
#include "main/kora/fleet/fms_receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/fleet/fms_frames.h"
#include "platform/path_root.h"

namespace {
constexpr const char* kSourceName = "fms_receiver.cxx";
// A firmware package larger than this is not one of ours.
constexpr uint32_t kMaxFirmware = 256u << 20;

// Appends "%s\n" to the format and passes a trailing "" for it, so the macro also works with no
// arguments after the format, as in RX_ERROR("ETX Error").
#define RX_ERROR(format, ...) \
  DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] " format "%s\n", kSourceName, __LINE__, ##__VA_ARGS__, "")

// Loops over short writes and retries an interrupted one; an error or a zero-byte write returns
// false, possibly after part of the data was written.
bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

FmsReceiver::FmsReceiver(FmsLink link, FmsReceiverHandler& handler, std::mutex& handlerLock, const Clock& clock)
    : mLink(link), mHandler(handler), mHandlerLock(handlerLock), mClock(clock) {}

// Takes the lock so that a running download has its descriptor closed and its file removed.
FmsReceiver::~FmsReceiver() {
  std::lock_guard<std::mutex> lock(mHandlerLock);
  DropDownloadLocked();
}

// A delivery may finish several frames or only part of one, since each copy stops at mNeed. For
// example, in idle with mNeed 1, the bytes "Zy" store 'Z' (Step then asks for 3), and 'y' leaves
// mNeed at 2. A null pointer is treated as an empty delivery. The return value is the number of
// bytes still needed, capped at 8192.
int FmsReceiver::OnReadSerial(const char* data, unsigned len) {
  std::lock_guard<std::mutex> lock(mHandlerLock);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  size_t at = 0;
  while (bytes != nullptr && at < len) {
    const size_t take = std::min<size_t>(mNeed, len - at);
    std::memcpy(mArea.data() + mLength, bytes + at, take);
    mLength += take;
    mNeed -= take;
    at += take;
    if (mNeed == 0) mNeed = Step();
  }
  // The idle rule is checked on every call, even an empty one, so a stalled download is dropped
  // while the link keeps calling in.
  if (mDownloading.load() && mClock.SteadyNow() - mLastBlock >= kDownloadIdle) {
    DeviceDebug::Print(DeviceDebug::Red, "firmware download idle: dropped%s\n", "");
    DropDownloadLocked();
  }
  return static_cast<int>(std::min<size_t>(mNeed, 8192));
}

// Leaves a running download alone; mNeed is set here because ResetAndAsk only returns the count,
// and OnReadSerial is what normally stores it.
void FmsReceiver::Reset() {
  std::lock_guard<std::mutex> lock(mHandlerLock);
  ResetAndAsk();
  mNeed = 1;
}

// Applies the same 60 s idle rule as OnReadSerial, so a poller sees a stalled download end without
// any bytes arriving.
bool FmsReceiver::DownloadActive() {
  std::lock_guard<std::mutex> lock(mHandlerLock);
  if (mDownloading.load() && mClock.SteadyNow() - mLastBlock >= kDownloadIdle) {
    DeviceDebug::Print(DeviceDebug::Red, "firmware download idle: dropped%s\n", "");
    DropDownloadLocked();
  }
  return mDownloading.load();
}

void FmsReceiver::DropDownload() {
  std::lock_guard<std::mutex> lock(mHandlerLock);
  DropDownloadLocked();
}

// The exchange makes teardown happen once, only in the call that flips mDownloading from true; the
// caller already holds mHandlerLock.
void FmsReceiver::DropDownloadLocked() {
  if (!mDownloading.exchange(false)) return;
  mDownload.Reset();
  unlink(PathRoot::Resolve(kFirmwarePath).c_str());
  mBlockIndex = mBlockCount = mBlockLength = mTotalLength = 0;
  mWritten = 0;
}

bool FmsReceiver::OpenDownload() {
  const std::string path = PathRoot::Resolve(kFirmwarePath);
  unlink(path.c_str());  // a stale one, and never through a planted link
  // O_EXCL makes the open fail rather than reuse anything that reappeared at the path after the
  // unlink; the file is readable and writable by the owner only.
  mDownload = UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!mDownload.valid()) return false;
  mDownloading.store(true);
  mWritten = 0;
  DeviceDebug::Print(DeviceDebug::White, "firmware fd open 0x%x\n%s\n", mDownload.get(), "");
  return true;
}

// Zeroes only the used prefix; because copies never go past mLength, every byte from mLength on
// stays zero. So a read past the received bytes, such as f[7] of a 7-byte tracker frame with no
// body, sees 0. Returns 1, for the idle step's single start byte.
size_t FmsReceiver::ResetAndAsk() {
  std::memset(mArea.data(), 0, mLength);
  mLength = 0;
  mState = RX_STEPS_IDLE;
  return 1;
}

// Refuses a part that would overflow mArea, and also a zero request, since a step asking for
// nothing would make no progress. A refusal drops any download and returns to idle with no answer.
// Example: after the 7-byte vehicle-profile head, a request of 9216 gives 9223 > 9216 and is
// refused.
size_t FmsReceiver::Expect(RX_STEPS state, size_t more) {
  if (mLength + more > kAreaSize || more == 0) {
    DeviceDebug::Print(DeviceDebug::Red, "frame of %zu bytes does not fit the receive area: dropped%s\n",
                       mLength + more, "");
    DropDownloadLocked();
    return ResetAndAsk();
  }
  mState = state;
  return more;
}

size_t FmsReceiver::Step() {
  const uint8_t* f = mArea.data();
  switch (mState) {
    // In idle mLength is 1, so f[0] is the byte just received; an unknown byte is discarded and
    // the next one is tried as a start.
    case RX_STEPS_IDLE:
      switch (f[0]) {
        case 'Q': return Expect(RX_STEPS_Q_HEAD, 2);
        case 'Z': return Expect(RX_STEPS_SNAP_REQ, 3);
        case 0xAA: return Expect(RX_STEPS_TPKT_HEAD, 1);
        case 0x1A: return Expect(RX_STEPS_ACK_RST, 3);
        case '[': return Expect(RX_STEPS_ZUNA_PKT, 4);
        default: return ResetAndAsk();
      }
    case RX_STEPS_Q_HEAD: return QHead();
    // 4 bytes: 'Z', 'y', kind, ']'; only kind 'B' reaches the handler, and nothing here is
    // answered.
    case RX_STEPS_SNAP_REQ:
      if (f[1] != 'y') {
        RX_ERROR("TYPE 1 Error %02x", f[1]);
      } else if (f[3] != ']') {
        RX_ERROR("SNAP_ETX Error");
      } else if (f[2] == 'B') {
        mHandler.OnSnapshotStoreRequest();
      }
      return ResetAndAsk();
    // 0xAA must be followed by 0x55; 5 more bytes then make a 7-byte head with the little-endian
    // body length at 3..4.
    case RX_STEPS_TPKT_HEAD:
      if (f[1] != 0x55) {
        RX_ERROR("GPS TRACKER PACKET ERR");
        return ResetAndAsk();
      }
      return Expect(RX_STEPS_TPKT_LEN, 5);
    // 32 bytes from 'Q' 'y' 'A': the sum over positions 1 to 29 is at 30 and '_' at 31.
    case RX_STEPS_BASIC:
      if (f[31] != '_') {
        RX_ERROR("ETX Error");
      } else if (f[30] != FmsFrames::CalcCSum(f, 1, 29)) {
        RX_ERROR("Csum Error");
      } else {
        mHandler.OnBasicSettings(f);
      }
      return ResetAndAsk();
    // 17-byte head: mode at 4, 10-byte name at 5..14, big-endian data length at 15..16. The body
    // adds the data, a sum and ']', so a length of 100 makes a 119-byte frame.
    case RX_STEPS_FACEID_HEAD: return Expect(RX_STEPS_FACEID_BODY, bytecodec::GetBe16(f + 15) + 2u);
    case RX_STEPS_FACEID_BODY: {
      const size_t length = bytecodec::GetBe16(f + 15);
      if (f[0] == 'Q' && f[1] == 'y' && f[2] == 3 && f[mLength - 1] == ']' &&
          f[mLength - 2] == FmsFrames::CalcCSum(f, 17, static_cast<int>(17 + length) - 1)) {
        mHandler.OnFaceIds(f + 17, length, f + 5, f[4]);
      } else {
        RX_ERROR("FACE ID frame Error");
      }
      return ResetAndAsk();
    }
    // 4 bytes: 0x1A, code, 'y', ']'; the handler is told whether or not the frame is well formed.
    case RX_STEPS_ACK_RST: {
      const bool valid = f[2] == 'y' && f[3] == ']';
      if (valid) {
        DeviceDebug::Print(DeviceDebug::White, "RX_STEPS_ACK_RST %d %02x \n%s", f[1] != 0, f[1], "");
      } else {
        RX_ERROR("ACK Error");
      }
      mHandler.OnAcknowledge(valid, f[1]);
      return ResetAndAsk();
    }
    // The big-endian length at 3..6 ends a 7-byte head; an oversize length becomes a request
    // Expect always refuses, so the drop and the log stay in one place.
    case RX_STEPS_VP_HEAD: {
      const uint32_t length = bytecodec::GetBe32(f + 3);
      DeviceDebug::Print(DeviceDebug::White, "File Len : %u\n%s\n", length, "");
      if (length > kAreaSize) return Expect(RX_STEPS_VP_BODY, kAreaSize);  // refused by Expect
      return Expect(RX_STEPS_VP_BODY, length + 2u);
    }
    // Data at 7..7+length-1 with its sum after it; a bad sum is answered with code 0 to both
    // targets.
    case RX_STEPS_VP_BODY: {
      const size_t length = bytecodec::GetBe32(f + 3);
      const uint8_t sum = FmsFrames::CalcCSum(f, 7, static_cast<int>(7 + length) - 1);
      DeviceDebug::Print(DeviceDebug::White, "csum : 0x%x rsum : 0x%x\n%s\n", sum, f[7 + length], "");
      if (f[7 + length] != sum) {
        mHandler.SendAck(FmsAckTarget::kBoth, 0);
      } else {
        mHandler.OnVehicleProfile(f + 7, length);
      }
      return ResetAndAsk();
    }
    // 6 bytes: 'Q' 'y' 'E', command, sum over 1..3, '_'; a failure is answered with 0 to the
    // serial target only.
    case RX_STEPS_REQ_CMD:
      if (f[5] != '_') {
        RX_ERROR("ETX Error");
        mHandler.SendAck(FmsAckTarget::kSerial, 0);
      } else if (f[4] != FmsFrames::CalcCSum(f, 1, 3)) {
        DeviceDebug::Print(DeviceDebug::Red, "Check Sum Error%s\n", "");
        mHandler.SendAck(FmsAckTarget::kSerial, 0);
      } else {
        mHandler.OnCommand(f[3], mLink);
      }
      return ResetAndAsk();
    case RX_STEPS_FWUP_HEAD: return FirmwareHead();
    case RX_STEPS_FWUP_BODY: return FirmwareBody();
    // A length of 8226 or more is discarded without dropping a download; zero goes straight to
    // TrackerPacket because Expect refuses a zero request.
    case RX_STEPS_TPKT_LEN: {
      const size_t length = bytecodec::GetLe16(f + 3);
      if (length >= kMaxTPacket) {
        DeviceDebug::Print(DeviceDebug::Red, "%s:%s:%d: error: TPAKCET SIZE OVER\n%s\n", kSourceName, __func__,
                           __LINE__, "");
        return ResetAndAsk();
      }
      if (length == 0) return TrackerPacket();
      return Expect(RX_STEPS_TPKT_BODY, length);
    }
    case RX_STEPS_TPKT_BODY: return TrackerPacket();
    // 5-byte head '[' 'y' 'Q' with a little-endian length at 3..4, capped at 4096; the body adds
    // the data, a sum and '_'.
    case RX_STEPS_ZUNA_PKT: {
      if (f[0] != '[' || f[1] != 'y' || f[2] != 'Q') {
        DeviceDebug::Print(DeviceDebug::Red, "Is not RX_STEPS_ZUNA_PKT %x %x %x \n%s", f[0], f[1], f[2], "");
        return ResetAndAsk();
      }
      const size_t length = bytecodec::GetLe16(f + 3);
      if (length > kMaxRelayData) {
        DeviceDebug::Print(DeviceDebug::Red, "relay frame of %zu bytes refused%s\n", length, "");
        DropDownloadLocked();
        return ResetAndAsk();
      }
      return Expect(RX_STEPS_ZUNA_BODY, length + 2);
    }
    case RX_STEPS_ZUNA_BODY: {
      const size_t length = bytecodec::GetLe16(f + 3);
      // The sum covers positions 1 to length+4, from 'y' through the last data byte.
      if (f[mLength - 1] == '_' && f[mLength - 2] == FmsFrames::CalcCSum(f, 1, static_cast<int>(length) + 4)) {
        mHandler.OnRelay(f + 5, length);
      } else {
        DeviceDebug::Print(DeviceDebug::Red, "Check Sum Err %x %x\n%s", f[mLength - 2], f[mLength - 1], "");
      }
      return ResetAndAsk();
    }
    // 141 bytes from 'Q' 'y' 'c': the sum over 1..138 is at 139 and '_' at 140.
    case RX_STEPS_NEW_PKT:
      if (f[140] != '_') {
        RX_ERROR("RX_STEPS_NEW_PKT ETX Error");
      } else if (f[139] != FmsFrames::CalcCSum(f, 1, 138)) {
        RX_ERROR("RX_STEPS_NEW_PKT Csum Error");
      } else {
        mHandler.OnNewConfig(f);
      }
      return ResetAndAsk();
  }
  return ResetAndAsk();
}

// Firmware frames are matched before the download check, so blocks of a running download pass; any
// other 'Q' frame ends the download and is then still handled.
size_t FmsReceiver::QHead() {
  const uint8_t* f = mArea.data();
  if (f[1] != 'y') {
    RX_ERROR("TYPE 1 Error");
    return ResetAndAsk();
  }
  if (f[2] == 'D') {
    DeviceDebug::Print(DeviceDebug::White, "Recog FWUP\n%s\n", "");
    return Expect(RX_STEPS_FWUP_HEAD, 16);
  }
  if (mDownloading.load()) {
    RX_ERROR("INVALID TYPE2. FW_STATUS = 1");
    DropDownloadLocked();
  }
  switch (f[2]) {
    case 'A': return Expect(RX_STEPS_BASIC, 29);
    case 3: return Expect(RX_STEPS_FACEID_HEAD, 14);
    case 'C':
      DeviceDebug::Print(DeviceDebug::White, "Recog VP\n%s\n", "");
      return Expect(RX_STEPS_VP_HEAD, 4);
    case 'E':
      DeviceDebug::Print(DeviceDebug::White, "REQ Commnad\n%s\n", "");
      return Expect(RX_STEPS_REQ_CMD, 3);
    case 'c':
      DeviceDebug::Print(DeviceDebug::White, "REQ Commnad SET_NEW_TYPE_RX\n%s\n", "");
      return Expect(RX_STEPS_NEW_PKT, 138);
    default: RX_ERROR("TYPE 2 Error"); return ResetAndAsk();
  }
}

// Head fields are big-endian 32-bit: block length at 3, index at 7, total at 11, count at 15,
// making 19 bytes. Blocks must come as 1, 2, ... count, with the same count and total each time.
size_t FmsReceiver::FirmwareHead() {
  const uint8_t* f = mArea.data();
  const uint32_t blockLength = bytecodec::GetBe32(f + 3);
  const uint32_t index = bytecodec::GetBe32(f + 7);
  const uint32_t total = bytecodec::GetBe32(f + 11);
  const uint32_t count = bytecodec::GetBe32(f + 15);
  DeviceDebug::Print(DeviceDebug::White, "FWUP len %u idx %u total %u count %u%s\n", blockLength, index, total, count,
                     "");
  if (blockLength > kAreaSize || total > kMaxFirmware || count == 0 || index > count) {
    DeviceDebug::Print(DeviceDebug::Red, "firmware block head out of bounds: dropped%s\n", "");
    DropDownloadLocked();
    return ResetAndAsk();
  }
  const uint32_t expected = mDownloading.load() ? mBlockIndex + 1 : 1;
  // A wrong index or a changed count or total drops the download and answers code 3; for example,
  // with count 3, block 2 arriving again when 3 is expected fails.
  if (index != expected || (mDownloading.load() && (count != mBlockCount || total != mTotalLength))) {
    DeviceDebug::Print(DeviceDebug::Red, "idx invalid l:%u c:%u\n%s\n", mBlockIndex, index, "");
    DropDownloadLocked();
    mHandler.SendAck(FmsAckTarget::kBoth, 3);
    return ResetAndAsk();
  }
  // Only block 1 with no download open starts a file; a failed open answers code 4.
  if (index == 1 && !mDownloading.load() && !OpenDownload()) {
    RX_ERROR("firmware file open fail");
    mHandler.SendAck(FmsAckTarget::kBoth, 4);
    return ResetAndAsk();
  }
  mBlockLength = blockLength;
  mTotalLength = total;
  mBlockCount = count;
  // Stamped at each head so the idle timer restarts as every block begins.
  mLastBlock = mClock.SteadyNow();
  DeviceDebug::Print(DeviceDebug::White, "Next Read Req : %u\n%s\n", blockLength + 2, "");
  // The body brings data at 19..19+blockLength-1, its sum and one more byte.
  return Expect(RX_STEPS_FWUP_BODY, blockLength + 2u);
}

// A bad sum answers 0 and keeps the download with mBlockIndex unchanged, so the same block is
// accepted again. A write failure or a total overrun ends the download with code 4.
size_t FmsReceiver::FirmwareBody() {
  const uint8_t* f = mArea.data();
  const uint32_t index = bytecodec::GetBe32(f + 7);
  if (f[19 + mBlockLength] != FmsFrames::CalcCSum(f, 19, static_cast<int>(19 + mBlockLength) - 1)) {
    DeviceDebug::Print(DeviceDebug::Red, "Checksum Failed\n%s\n", "");
    mHandler.SendAck(FmsAckTarget::kBoth, 0);
    return ResetAndAsk();
  }
  mLastBlock = mClock.SteadyNow();
  if (!WriteAll(mDownload.get(), f + 19, mBlockLength) || mWritten + mBlockLength > mTotalLength) {
    RX_ERROR("firmware append fail");
    DropDownloadLocked();
    mHandler.SendAck(FmsAckTarget::kBoth, 4);
    return ResetAndAsk();
  }
  mWritten += mBlockLength;
  mBlockIndex = index;
  // Blocks before the last are answered 1; with count 3, blocks 1 and 2 get 1 and block 3
  // finishes.
  if (index < mBlockCount) {
    mHandler.SendAck(FmsAckTarget::kBoth, 1);
    return ResetAndAsk();
  }
  // The download is ended here, not through DropDownloadLocked, so the file is kept. It goes to
  // the handler only if the written size equals the total; otherwise it is removed and code 4 is
  // sent.
  const bool whole = mWritten == mTotalLength;
  mDownload.Reset();
  mDownloading.store(false);
  mBlockIndex = 0;
  if (!whole) {
    RX_ERROR("firmware size %llu != %u", static_cast<unsigned long long>(mWritten), mTotalLength);
    unlink(PathRoot::Resolve(kFirmwarePath).c_str());
    mHandler.SendAck(FmsAckTarget::kBoth, 4);
    return ResetAndAsk();
  }
  mHandler.OnFirmwareComplete(PathRoot::Resolve(kFirmwarePath));
  return ResetAndAsk();
}

size_t FmsReceiver::TrackerPacket() {
  const uint8_t* f = mArea.data();
  constexpr size_t kPositionSize = 26;
  if (f[7] != 0) return ResetAndAsk();  // only the position packet is answered
  const uint16_t messageId = bytecodec::GetLe16(f + 5);
  const bool crcOk = mLength >= kPositionSize && bytecodec::GetLe16(f + 24) == bytecodec::Crc16CcittFalse(f, 24);
  if (crcOk) {
    FmsTrackerPosition position;
    position.fix = f[8];
    std::memcpy(position.bcd, f + 9, sizeof(position.bcd));
    position.speed = f[15];
    position.latitude = static_cast<int32_t>(bytecodec::GetLe32(f + 16));
    position.longitude = static_cast<int32_t>(bytecodec::GetLe32(f + 20));
    mHandler.OnTrackerPosition(position);
  }
  mHandler.SendTAck(mLink, crcOk ? 1 : 0, messageId);
  return ResetAndAsk();
}
