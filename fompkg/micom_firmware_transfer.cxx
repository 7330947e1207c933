/*
 * Runs the firmware update as a polled state machine: Update checks the image and arms kStart,
 * then each Process call moves start, header, data and finished along, with mRequestMs as the time
 * of the last send (0 meaning send now) and mRetries counting timeouts and bad answers. The On
 * handlers, fed by the packet dispatcher, only record answers in mReady, mHeaderAcked, mResponse
 * and mAckBlock, which Process consumes on its next pass. All bytes go out and all status is
 * reported through Link. In kFinished, Process does nothing further, and only OnResult reports the
 * outcome.
 */
#include "fompkg/micom_firmware_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "fompkg/micom_packet.h"
#include "main/kora/base/device_debug.h"
#include "platform/path_root.h"

namespace fompkg {

namespace {
constexpr char kClass[] = "FOMicom";
constexpr char kProcess[] = "Update_Process";
// Used only in the log line.
constexpr int kMcuTypeForUpdate = 2;
}  // namespace

MicomFirmwareTransfer::MicomFirmwareTransfer(const Clock& clock, Link& link) : mClock(clock), mLink(link) {}

int64_t MicomFirmwareTransfer::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(mClock.SteadyNow().time_since_epoch()).count();
}

// False when expansion fails, the 1024-byte header cannot be read, it holds no version, or the
// image is not newer.
bool MicomFirmwareTransfer::NewFirmwareCheck(int micomVersion) {
  mNewFirmware = false;
  const std::string image = PathRoot::Resolve(MicomFirmware::kImagePath);
  if (!MicomFirmware::Expand(PathRoot::Resolve(MicomFirmware::kSparsePath), image)) return false;
  UniqueFd fd(open(image.c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t header[MicomFirmware::kHeaderSize];
  if (!fd.valid() || pread(fd.get(), header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
    DeviceDebug::Print(DeviceDebug::Red, "Read Error : %s\n%s\n", image.c_str(), "");
    return false;
  }
  const auto version = MicomFirmware::ParseHeader(header, sizeof(header));
  if (!version) {
    DeviceDebug::Print(DeviceDebug::Red, "%s:%s:%d: error: no version in the image header\n%s\n", "device_micom",
                       "NewFirmwareCheck", __LINE__, "");
    return false;
  }
  DeviceDebug::Print(DeviceDebug::Default, "old %d %d\n%s\n", micomVersion >> 8, micomVersion & 0xFF, "");
  DeviceDebug::Print(DeviceDebug::Default, "new %d %d\n%s\n", version->major, version->minor, "");
  mNewFirmware = MicomFirmware::Newer(*version, micomVersion);
  return mNewFirmware;
}

// A position other than 10 or 20 is accepted here, but it gives no block offset, so every data
// block times out until the transfer is abandoned.
bool MicomFirmwareTransfer::Update(int micomVersion, int firmwarePosition) {
  if (NewFirmwareCheck(micomVersion)) {
    mPath = PathRoot::Resolve(MicomFirmware::kImagePath);
    mPosition = firmwarePosition;
    DeviceDebug::Print(DeviceDebug::Default, "MCU Firmware Update. MCU TYPE : %d BIN : %s%s\n", kMcuTypeForUpdate,
                       MicomFirmware::kImagePath, "");
    mRunning = true;
    mState = kStart;
    mRetries = 0;
    mRequestMs = 0;
    mReady = false;
    return true;
  }
  // Refusal removes the sparse input as well as reporting failure.
  unlink(PathRoot::Resolve(MicomFirmware::kSparsePath).c_str());
  mLink.UpdateStatus(kStatusFailed);
  return false;
}

void MicomFirmwareTransfer::OnReady() {
  // Repeated ready frames are ignored, so the log shows one.
  if (mReady) return;
  mReady = true;
  DeviceDebug::Print(DeviceDebug::Default, "Micom : Receive Update READY%s\n", "");
}

// Any acknowledgement is kept for ProcessData; a header acknowledgement counts only in kHeader
// with code 5 and block 0, so stale ones in other states are ignored.
void MicomFirmwareTransfer::OnAck(uint8_t code, uint8_t block) {
  mResponse = code;
  mAckBlock = block;
  if (mState == kHeader && code == kAccepted && block == 0) mHeaderAcked = true;
}

// Success reports status 4 and leaves state and the running flag as they are; failure clears
// progress and sends command 1 with value 1.
void MicomFirmwareTransfer::OnResult(bool succeeded) {
  if (succeeded) {
    DeviceDebug::Print(DeviceDebug::Default, "micom update succeed%s\n", "");
    mLink.UpdateStatus(kStatusDone);
    return;
  }
  mLink.UpdateStatus(kStatusFailed);
  mBlock = 0;
  mPages = 0;
  mRunning = false;
  mReady = false;
  mHeaderAcked = false;
  mLink.SendCommand(kCmdUpdateFailed, 1);
  DeviceDebug::Print(DeviceDebug::Default, "micom update failure [state]%s\n", "");
}

// A zero mRequestMs makes the pending step resend on the next Process.
bool MicomFirmwareTransfer::Retry(const char* format) {
  ++mRetries;
  DeviceDebug::Print(DeviceDebug::Default, format, kClass, kProcess, __LINE__);
  mRequestMs = 0;
  return true;
}

void MicomFirmwareTransfer::Abandon() {
  // Reported, and the link returns to its power requests.
  mState = kFinished;
  mRetries = 0;
  mRunning = false;
  mReady = false;
  mHeaderAcked = false;
  // Closes the image file.
  mFile.Reset();
  mLink.UpdateStatus(kStatusFailed);
  DeviceDebug::Print(DeviceDebug::Red, "%s:%s:%d: update abandoned after %d retries\n", kClass, kProcess, __LINE__,
                     kMaxRetries);
}

void MicomFirmwareTransfer::SendStart() {
  const micom_packet::FirmwareStartFrame frame = micom_packet::FirmwareStart();
  DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: Start MCU Update\n", kClass, "SendFWupStart", __LINE__);
  mLink.Write(frame.data(), frame.size());
}

// Reopened on every header attempt; assigning mFile closes the previous descriptor. mPages is
// fixed at 100 whatever the file's size, and Process ignores the result.
bool MicomFirmwareTransfer::PreUpdate() {
  mFile = UniqueFd(open(mPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mFile.valid()) {
    DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: F/W Open Failed. POS : %d\n", kClass, "Pre_Update", __LINE__,
                       mPosition);
    return false;
  }
  mPages = MicomFirmware::kPages;
  DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: file_size = %d\n", kClass, "Pre_Update", __LINE__,
                     static_cast<int>(MicomFirmware::kImageSize));
  const MicomFirmware::Block header = MicomFirmware::HeaderBlock();
  return mLink.Write(header.data(), header.size());
}

bool MicomFirmwareTransfer::SendData() {
  uint8_t data[MicomFirmware::kDataSize] = {};
  const auto offset = MicomFirmware::BlockOffset(mPosition, mBlock);
  // A missing offset or a closed file counts as a read error (-1).
  const ssize_t count = offset && mFile.valid() ? pread(mFile.get(), data, sizeof(data), *offset) : -1;
  // A short read is allowed only from block 100 onward, and not an error: with 500 bytes left,
  // block 100 goes out padded with zeros.
  if (count != static_cast<ssize_t>(sizeof(data)) && (mBlock < mPages || count < 0)) {
    DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: read_cnt != FW_DATA_SIZE && mBlock < mPages \n", kClass,
                       "Micom_Update_Send_Data", __LINE__);
    return false;  // the wait for its acknowledgement runs out
  }
  const MicomFirmware::Block block = MicomFirmware::DataBlock(mBlock, data);
  return mLink.Write(block.data(), block.size());
}

void MicomFirmwareTransfer::SendFinish() {
  const MicomFirmware::Block block = MicomFirmware::FinishBlock(mBlock);
  mLink.Write(block.data(), block.size());
}

void MicomFirmwareTransfer::Process() {
  if (!mRunning) return;
  // Checked before any work, so the pass after the sixth retry abandons.
  if (mRetries > kMaxRetries) {
    Abandon();
    return;
  }
  const int64_t now = NowMs();
  switch (mState) {
    case kStart:
      // mResponse is cleared so an earlier acknowledgement is not mistaken for this attempt's.
      if (mRequestMs == 0) {
        mResponse = -1;
        SendStart();
        mRequestMs = now;
      } else if (mReady) {
        // Even when ready comes early, the header waits the full 2.5 s from the start frame.
        if (TimedOut(now)) {
          mState = kHeader;
          mHeaderAcked = false;
          mRetries = 0;
          mRequestMs = 0;
          DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d:  UPDATE START ***\n", kClass, kProcess, __LINE__);
        }
      } else if (TimedOut(now)) {
        Retry("%s:%s:%d: UPDATE START Time out \n");
      }
      break;
    case kHeader:
      // mBlock 0 and mAckCount 1 reuse the post-acknowledgement pause: after 101 ms ProcessData
      // moves to block 1 and sends it.
      if (mHeaderAcked) {
        mAckCount = 1;
        mBlock = 0;
        mState = kData;
        mRetries = 0;
        mResponse = -1;
        mRequestMs = now;
      } else if (mRequestMs == 0) {
        // A failed open or write shows only as a timeout.
        PreUpdate();
        mRequestMs = now;
      } else if (TimedOut(now)) {
        Retry("%s:%s:%d: UPDATE READY Time out\n");
      }
      break;
    case kData:
      ProcessData(now);
      break;
    default:
      break;
  }
}

// Three phases: send the block when mRequestMs is 0, pause after an accepted acknowledgement, or
// wait for that acknowledgement.
void MicomFirmwareTransfer::ProcessData(int64_t now) {
  if (mRequestMs == 0 && mBlock >= 1) {
    if (mBlock <= mPages) {
      DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: Micom_Update_Send_Data [%d|%d]\n", kClass, kProcess,
                         __LINE__, mBlock, mPages);
      SendData();
      mRequestMs = now;
    } else {
      DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: Micom_Update_Send_Finish\n", kClass, kProcess, __LINE__);
      SendFinish();
      mState = kFinished;
    }
    return;
  }
  if (mAckCount >= 1) {
    if (mResponse >= 0) {
      mResponse = -1;
      mRequestMs = now;
      ++mAckCount;
      return;
    }
    // Each extra answer during the pause restarts the 101 ms timer, but once mAckCount reaches 3
    // the next answerless pass advances at once.
    if (now - mRequestMs < kNextBlockMs && mAckCount < 3) return;
    ++mBlock;
    mAckCount = 0;
    mRequestMs = 0;
    return;
  }
  if (mResponse >= 0) {
    const int response = mResponse;
    mResponse = -1;
    // The wire carries the block in a byte, so only the low 8 bits are compared; block 100 is
    // 0x64.
    if (response == kAccepted && mAckBlock == (mBlock & 0xFF)) {
      mAckCount = 1;
      mRequestMs = now;
    } else if (response == kAccepted) {
      ++mRetries;
      DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: Invalid Ack block %d \n", kClass, kProcess, __LINE__,
                         mAckBlock);
      mRequestMs = 0;
    } else {
      Retry("%s:%s:%d: Invalid Ack Nack\n");
    }
    return;
  }
  // No answer within 2.5 s resends the same block.
  if (TimedOut(now)) Retry("%s:%s:%d: UPDATE DATA Time out\n");
}

}  // namespace fompkg
