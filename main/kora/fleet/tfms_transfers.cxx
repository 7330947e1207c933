/*
 * Drives the link's file transfers under one mutex, mLock: picture or video uploads to the unit,
 * and firmware or vehicle-profile downloads from it. An upload starts with an info frame, and each
 * ACK of an info or block frame sends the next 1-based block until all are sent; the file is then
 * removed. A download starts with OnDownloadStart, is written block by block from index 0, and is
 * handed to the install callback. A failed upload or a timed-out download is kept in mKept, the
 * upload's file moved to kBackupPath, so OnFileRetryReq can resume it at a given block. Methods
 * ending in Locked expect mLock held.
 */
#include "main/kora/fleet/tfms_transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/fleet/tfms_tx_manager.h"
#include "main/kora/system/shell_quote.h"
#include "platform/fd_io.h"
#include "platform/path_root.h"

namespace {

constexpr uint8_t kPictureInfo = 0x02;
constexpr uint8_t kPictureBlock = 0x03;
constexpr uint8_t kVideoInfo = 0x04;
constexpr uint8_t kVideoBlock = 0x05;
constexpr uint8_t kProfileStart = 0x8E;
constexpr uint16_t kVideoWidth = 1280;
constexpr uint16_t kVideoHeight = 720;
constexpr size_t kBlockHead = 6;  // data length, 2 bytes, block index, then the data

// The trailing "%s" with an empty string gives Print a variadic argument even when the format has
// none.
#define TFMS_LOG(format, ...) DeviceDebug::Print(DeviceDebug::White, format "%s", ##__VA_ARGS__, "")
#define TFMS_ERR(format, ...) DeviceDebug::Print(DeviceDebug::Red, format "%s", ##__VA_ARGS__, "")

UniqueFd CreatePrivate(const std::string& path) {
  unlink(path.c_str());  // a stale one, and never through a planted link
  // With O_EXCL and O_NOFOLLOW, the open fails if anything reappeared at the path after the
  // unlink. The file is readable only by its owner.
  return UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

TFMSTransfers::TFMSTransfers(const Clock& clock, CommandRunner runner, InstallJob install)
    : mClock(clock), mRunner(std::move(runner)), mInstall(std::move(install)) {}

TFMSTransfers::~TFMSTransfers() = default;

const char* TFMSTransfers::DownloadPath(Kind kind) { return kind == kProfile ? kProfilePath : kFirmwarePath; }

const char* TFMSTransfers::UploadPath(Kind kind) { return kind == kVideo ? kVideoPath : kImagePath; }

void TFMSTransfers::Nack(uint16_t id, uint8_t command, uint8_t reason) { TFMSTxManager::Instance()->NackSend(id, command, 1, reason); }

void TFMSTransfers::Ack(uint16_t id, uint8_t command) { TFMSTxManager::Instance()->AckSend(id, command, 0, 0); }

int TFMSTransfers::RunQuoted(const char* logFormat, const char* verb, const std::string& from, const std::string& to) {
  const std::string fromPath = PathRoot::Resolve(from);
  // An empty `to` gives a one-operand command. Both paths are resolved and shell-quoted before the
  // runner gets the line.
  const std::string toPath = to.empty() ? std::string() : PathRoot::Resolve(to);
  DeviceDebug::Print(DeviceDebug::White, logFormat, fromPath.c_str(), toPath.c_str());
  std::string command = std::string(verb) + " " + ShellQuote(fromPath);
  if (!toPath.empty()) command += " " + ShellQuote(toPath);
  return mRunner(command);
}

bool TFMSTransfers::UploadBusy() {
  std::lock_guard<std::mutex> lock(mLock);
  // Busy covers a running upload and also one queued but not yet started, so a second request
  // cannot slip into that gap.
  return mUpload.kind != kNone || mUploadQueued;
}

void TFMSTransfers::SetUploadQueued(bool queued) {
  std::lock_guard<std::mutex> lock(mLock);
  mUploadQueued = queued;
}

bool TFMSTransfers::UploadActive() {
  std::lock_guard<std::mutex> lock(mLock);
  return mUpload.kind != kNone;
}

bool TFMSTransfers::DownloadActive() {
  std::lock_guard<std::mutex> lock(mLock);
  return mDownload.kind != kNone;
}

uint32_t TFMSTransfers::ExpectedBlock() {
  std::lock_guard<std::mutex> lock(mLock);
  return mDownload.expected;
}

TFMSTransfers::Kind TFMSTransfers::KeptKind() {
  std::lock_guard<std::mutex> lock(mLock);
  return mKept.kind;
}

void TFMSTransfers::sendFileNack(uint16_t id, uint8_t command) { Nack(id, command, kNackRefused); }

bool TFMSTransfers::sendSnapInfo(const std::string& path, uint16_t id, uint8_t command, uint64_t timeMs,
                                 uint16_t width, uint16_t height) {
  Upload upload;
  upload.kind = kPicture;
  upload.id = id;
  upload.command = command;
  upload.startMs = timeMs;
  upload.width = width;
  upload.height = height;
  std::lock_guard<std::mutex> lock(mLock);
  return StartUploadLocked(std::move(upload), path);
}

bool TFMSTransfers::sendVideoInfo(const std::string& path, uint16_t id, uint8_t command, uint64_t startMs,
                                  uint64_t endMs) {
  Upload upload;
  upload.kind = kVideo;
  upload.id = id;
  upload.command = command;
  upload.startMs = startMs;
  upload.endMs = endMs;
  upload.width = kVideoWidth;
  upload.height = kVideoHeight;
  std::lock_guard<std::mutex> lock(mLock);
  return StartUploadLocked(std::move(upload), path);
}

bool TFMSTransfers::StartUploadLocked(Upload upload, const std::string& path) {
  const std::string hostPath = PathRoot::Resolve(path);
  struct stat st {};
  if (stat(hostPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    TFMS_ERR(upload.kind == kVideo ? "Get Video File Info Fail Send Nack \n" : "Get File Info Fail Send Nack \n");
    Nack(upload.id, upload.command, kNackRefused);
    return false;
  }
  // Rounded up to whole kBlock blocks: two blocks plus one byte give 3. An empty file gives 0 and
  // is refused.
  const uint64_t blocks = (static_cast<uint64_t>(st.st_size) + kBlock - 1) / kBlock;
  if (blocks == 0 || blocks > kMaxBlocks) {
    // Nothing to send, or more blocks than a 16-bit count numbers.
    TFMS_ERR("upload of %lld bytes refused\n", static_cast<long long>(st.st_size));
    unlink(hostPath.c_str());
    Nack(upload.id, upload.command, kNackRefused);
    return false;
  }
  upload.fd = UniqueFd(open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!upload.fd.valid()) {
    TFMS_ERR("File Open Fail Send Nack \n");
    Nack(upload.id, upload.command, kNackRefused);
    return false;
  }
  // A running upload is closed as failed, and so kept for resume, before the new one replaces it.
  if (mUpload.kind != kNone) CloseUploadLocked(true);
  upload.size = static_cast<uint32_t>(st.st_size);
  upload.count = static_cast<uint16_t>(blocks);
  upload.progress = mClock.SteadyNow();
  mUpload = std::move(upload);
  mUploadQueued = false;
  SendInfoLocked();
  return true;
}

void TFMSTransfers::SendInfoLocked() {
  const Upload& u = mUpload;
  TPacket packet;
  if (u.kind == kPicture) {
    packet.Begin(kPictureInfo);
    // 18 bytes: size 4, count 2, width 2, height 2, start time 8.
    ByteWriter w(packet.payload(), 18);
    w.Le32(u.size);
    w.Le16(u.count);
    w.Le16(u.width);
    w.Le16(u.height);
    w.Le64(u.startMs);
    TFMS_LOG("PictureInfoSend TimeStamp : %lld \n", static_cast<long long>(u.startMs));
  } else {
    packet.Begin(kVideoInfo);
    // 31 bytes: size 4, count 2, width 2, height 2, a zero 2, length in seconds 2, a zero byte,
    // start 8, end 8. Example: a 65000 ms clip gives 65.
    ByteWriter w(packet.payload(), 31);
    w.Le32(u.size);
    w.Le16(u.count);
    w.Le16(u.width);
    w.Le16(u.height);
    w.Le16(0);
    w.Le16(static_cast<uint16_t>((u.endMs - u.startMs) / 1000));
    w.U8(0);
    w.Le64(u.startMs);
    w.Le64(u.endMs);
    TFMS_LOG("VSEND SIZE : %d CNT : %d %lld %lld\n", static_cast<int>(u.size), u.count,
             static_cast<long long>(u.startMs), static_cast<long long>(u.endMs));
  }
  TFMSTxManager::Instance()->Send(&packet, u.id);
}

void TFMSTransfers::SendBlockLocked(uint16_t number) {
  Upload& u = mUpload;
  // Blocks are numbered from 1, so block n starts at (n-1)*kBlock. The last block is shorter when
  // the size is not a multiple of kBlock.
  const off_t position = static_cast<off_t>(number - 1) * static_cast<off_t>(kBlock);
  const size_t length = std::min<size_t>(kBlock, u.size - static_cast<size_t>(position));
  TPacket packet;
  packet.Begin(u.kind == kVideo ? kVideoBlock : kPictureBlock);
  // Upload blocks carry the length and the number, 2 bytes each, with the data from byte 4.
  bytecodec::PutLe16(packet.payload(), static_cast<uint16_t>(length));
  bytecodec::PutLe16(packet.payload() + 2, number);
  if (lseek(u.fd.get(), position, SEEK_SET) != position || !ReadFully(u.fd.get(), packet.payload() + 4, length)) {
    TFMS_ERR("File Read Error %d \n", number);
    // A seek or read failure ends the upload as failed, so it is kept for resume, and nothing is
    // sent.
    CloseUploadLocked(true);
    return;
  }
  TFMSTxManager::Instance()->Send(&packet, u.id);
}

void TFMSTransfers::SendUploadDataLocked() {
  Upload& u = mUpload;
  // Example with count 3: the info ACK sends block 1, the block ACKs send 2 and 3, and the ACK of
  // block 3 ends the upload and removes its file.
  if (u.sent >= u.count) {
    CloseUploadLocked(false);
    return;
  }
  ++u.sent;
  SendBlockLocked(u.sent);
}

void TFMSTransfers::CloseUploadLocked(bool failed) {
  const Kind kind = mUpload.kind;
  if (kind == kNone) return;
  // The descriptor is closed before the rm or mv runs.
  mUpload.fd.Reset();
  // Success removes the upload file. Failure moves it to kBackupPath and records the upload in
  // mKept, replacing any transfer kept earlier.
  if (!failed) {
    RunQuoted("cmdsystemrm %s%s\n", "rm -f", UploadPath(kind));
    mUpload = Upload();
    return;
  }
  RunQuoted("cmdsystemmv %s %s\n", "mv -f", UploadPath(kind), kBackupPath);
  mKept = Kept();
  mKept.kind = kind;
  mKept.upload = std::move(mUpload);
  mUpload = Upload();
}

void TFMSTransfers::OnAck(const TPacket& packet) {
  if (packet.payloadSize() < 1) return;
  const uint8_t answered = packet.payload()[0];
  // Only ACKs of info or block frames (kPictureInfo to kVideoBlock) advance the upload; other ACKs
  // are ignored here.
  if (answered < kPictureInfo || answered > kVideoBlock) return;
  std::lock_guard<std::mutex> lock(mLock);
  if (mUpload.kind == kNone) return;
  mUpload.retries = 0;
  mUpload.progress = mClock.SteadyNow();
  SendUploadDataLocked();
}

void TFMSTransfers::OnNack(const TPacket& packet) {
  if (packet.payloadSize() < 1) return;
  const uint8_t answered = packet.payload()[0];
  std::lock_guard<std::mutex> lock(mLock);
  if (mUpload.kind == kNone) return;
  // A refused info frame fails the upload at once.
  if (answered == kPictureInfo || answered == kVideoInfo) {
    TFMS_ERR("INFO NAck !\n");
    CloseUploadLocked(true);
    return;
  }
  if (answered != kPictureBlock && answered != kVideoBlock) return;
  TFMS_ERR("VIDEOPACKET !\n");
  mUpload.progress = mClock.SteadyNow();
  // Each block NACK resends the last block sent and refreshes the idle timer. Any ACK resets the
  // count, and once the count passes kMaxResends the upload fails.
  if (++mUpload.retries > kMaxResends) {
    TFMS_ERR("Err > 10 close file \n");
    CloseUploadLocked(true);
    return;
  }
  // Guards a NACK that arrives when no block has been sent yet.
  if (mUpload.sent > 0) SendBlockLocked(mUpload.sent);
}

void TFMSTransfers::OnDownloadStart(const TPacket& packet) {
  const uint8_t* p = packet.payload();
  // Payload bytes 3 to 6 hold the total size and bytes 7 to 10 the block count, both
  // little-endian. The table's minPayload of 11 guarantees them.
  const uint32_t total = bytecodec::GetLe32(p + 3);
  const uint32_t count = bytecodec::GetLe32(p + 7);
  const Kind kind = packet.command() == kProfileStart ? kProfile : kFirmware;
  TFMS_LOG(kind == kProfile ? "OnVehicleFileInfo t size %d t count %d \n" : "OnFWInfo t size %d t count %d \n",
           static_cast<int>(total), static_cast<int>(count));
  std::lock_guard<std::mutex> lock(mLock);
  // A new start replaces a running download.
  if (mDownload.kind != kNone) EndDownloadLocked(false);
  // A zero or oversized total or count is refused with NACK 5 before any file is created.
  if (total == 0 || total > kMaxDownload || count == 0 || count > kMaxBlocks + 1) {
    TFMS_ERR("download of %u bytes in %u blocks refused\n", total, count);
    Nack(packet.id(), packet.command(), kNackRefused);
    return;
  }
  Download d;
  d.fd = CreatePrivate(PathRoot::Resolve(DownloadPath(kind)));
  if (!d.fd.valid()) {
    Nack(packet.id(), packet.command(), kNackRefused);
    return;
  }
  d.kind = kind;
  d.total = total;
  d.count = count;
  d.id = packet.id();
  d.command = packet.command();
  d.progress = mClock.SteadyNow();
  mDownload = std::move(d);
  // A kept transfer of the same kind is dropped, because CreatePrivate has just replaced its file.
  if (mKept.kind == kind) mKept = Kept();
  Ack(packet.id(), packet.command());
}

void TFMSTransfers::DownloadErrorLocked(const TPacket& packet, uint8_t reason) {
  Download& d = mDownload;
  ++d.errors;
  TFMS_ERR("Erro Count ! %d \n", d.errors);
  // Errors count in a row. The one past kMaxErrors ends the download and removes its file, with
  // NACK 5 instead of the block's own reason.
  if (d.errors > kMaxErrors) {
    Nack(packet.id(), packet.command(), kNackRefused);
    EndDownloadLocked(false);
    return;
  }
  Nack(packet.id(), packet.command(), reason);
}

void TFMSTransfers::OnDownloadBlock(const TPacket& packet) {
  std::lock_guard<std::mutex> lock(mLock);
  Download& d = mDownload;
  if (d.kind == kNone) {
    Nack(packet.id(), packet.command(), kNackIndex);
    return;
  }
  // The table entry for download blocks is kHandler, so the CRC is checked here, and a failure
  // counts toward the error limit.
  if (CRC_Check(&packet) != 1) {
    TFMS_ERR("[NACK]CRC ERROR UId %02x Cmd %02x Count %d\n", packet.id(), packet.command(), d.errors);
    DownloadErrorLocked(packet, kNackCrc);
    return;
  }
  const uint8_t* p = packet.payload();
  // Block payload: data length at byte 0, block index at byte 4, and data from byte 6. Example: a
  // 106-byte payload can carry at most 100 data bytes.
  const size_t length = packet.payloadSize() >= kBlockHead ? bytecodec::GetLe16(p) : 0;
  if (packet.payloadSize() < kBlockHead || length == 0 || kBlockHead + length > packet.payloadSize()) {
    // More data than the frame holds: nothing is written.
    TFMS_ERR("download block of %zu bytes in a %zu-byte frame\n", length, packet.payloadSize());
    DownloadErrorLocked(packet, kNackIndex);
    return;
  }
  const uint32_t index = bytecodec::GetLe16(p + 4);
  if (index != d.expected || index >= d.count) {
    TFMS_ERR("[NACK]INDEX ERROR %d %d\n", static_cast<int>(index), static_cast<int>(d.expected));
    // Example: expecting 5 and receiving 7 sets expected to 4 and moves the file position to
    // 4*blockSize.
    if (d.expected > 0) --d.expected;
    lseek(d.fd.get(), static_cast<off_t>(d.expected) * d.blockSize, SEEK_SET);
    DownloadErrorLocked(packet, kNackIndex);
    return;
  }
  // Block 0 fixes the block size. Later blocks may be shorter but not longer, and each one is
  // written at index*blockSize.
  if (index == 0) d.blockSize = static_cast<uint32_t>(length);
  const off_t position = static_cast<off_t>(index) * d.blockSize;
  if (length > d.blockSize || static_cast<uint64_t>(position) + length > d.total ||
      lseek(d.fd.get(), position, SEEK_SET) != position || !WriteFully(d.fd.get(), p + kBlockHead, length)) {
    TFMS_ERR("Err nWrtie %d Pkt %d \n", static_cast<int>(length), static_cast<int>(index));
    if (d.expected > 0) --d.expected;
    lseek(d.fd.get(), static_cast<off_t>(d.expected) * d.blockSize, SEEK_SET);
    DownloadErrorLocked(packet, kNackIndex);
    return;
  }
  if (index % 50 == 0) {
    TFMS_LOG("OnFWInfo CurLen %d\n", static_cast<int>(position + static_cast<off_t>(length)));
    TFMS_LOG("OnFWInfo CurCnt %d\n", static_cast<int>(index));
    TFMS_LOG("OnFWInfo RedLen %d\n", static_cast<int>(length));
  }
  d.errors = 0;
  d.progress = mClock.SteadyNow();
  ++d.expected;
  Ack(packet.id(), packet.command());
  // The ACK goes out before the finish, so the last block is ACKed even if the size check then
  // NACKs the whole file.
  if (d.expected == d.count) FinishDownloadLocked();
}

void TFMSTransfers::FinishDownloadLocked() {
  Download& d = mDownload;
  struct stat st {};
  // The written size must equal the announced total exactly. Any other size gets NACK 5 and the
  // file is removed.
  const bool whole = fstat(d.fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) == d.total;
  const Kind kind = d.kind;
  if (!whole) {
    TFMS_ERR("download of %lld bytes, %u announced\n", static_cast<long long>(st.st_size), d.total);
    Nack(d.id, d.command, kNackRefused);
    EndDownloadLocked(false);
    return;
  }
  fsync(d.fd.get());
  const uint16_t id = d.id;
  const uint8_t command = d.command;
  // The download state is cleared before the install callback runs, and the file stays at its path
  // for the job.
  mDownload = Download();
  if (kind == kFirmware) {
    TFMS_LOG("OTA Update From RS232\n");
    // Job 4 for firmware and 5 for a vehicle profile, each with the start request's id and
    // command.
    mInstall(4, id, command);
  } else {
    TFMS_LOG("Update VehicleFile From RS232 \n");
    mInstall(5, id, command);
  }
}

void TFMSTransfers::EndDownloadLocked(bool keep) {
  Download& d = mDownload;
  if (d.kind == kNone) return;
  d.fd.Reset();
  if (keep) {
    mKept = Kept();
    mKept.kind = d.kind;
    mKept.download = std::move(d);
  } else {
    unlink(PathRoot::Resolve(DownloadPath(d.kind)).c_str());
  }
  mDownload = Download();
}

void TFMSTransfers::OnFileRetryReq(const TPacket& packet) {
  const uint8_t* p = packet.payload();
  // Payload bytes 2 to 5 hold the total, 6 and 7 the count, and 8 and 9 the block to resume at.
  // minPayload 10 guarantees them.
  const uint32_t total = bytecodec::GetLe32(p + 2);
  const uint16_t count = bytecodec::GetLe16(p + 6);
  const uint16_t block = bytecodec::GetLe16(p + 8);
  TFMS_LOG("Resume Data Send/Recv UID %d %d\n", packet.id(), block);
  std::lock_guard<std::mutex> lock(mLock);
  if (mKept.kind == kNone) {
    TFMS_ERR("backup_info REQ_NONE\n");
    Nack(packet.id(), packet.command(), kNackRefused);
    return;
  }
  const bool upload = mKept.kind == kPicture || mKept.kind == kVideo;
  const uint16_t keptId = upload ? mKept.upload.id : mKept.download.id;
  const uint32_t keptTotal = upload ? mKept.upload.size : mKept.download.total;
  const uint32_t keptCount = upload ? mKept.upload.count : mKept.download.count;
  // The request must match the kept transfer's id, size and count, and its block may not pass that
  // count.
  if (packet.id() != keptId || total != keptTotal || count != keptCount || block > keptCount) {
    TFMS_ERR("Check info packet %d %u %u %d %u %u\n", packet.id(), total, count, keptId, keptTotal, keptCount);
    Nack(packet.id(), packet.command(), kNackIndex);
    return;
  }
  if (!upload) {
    if (mDownload.kind != kNone) {
      TFMS_ERR("Already.. Woking...#3\n");
      Nack(packet.id(), packet.command(), kNackRefused);
      return;
    }
    Download d = std::move(mKept.download);
    d.fd = UniqueFd(open(PathRoot::Resolve(DownloadPath(d.kind)).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // The download resumes at index `block`, at offset block*blockSize. Resuming past block 0
    // needs a blockSize learned from an earlier block 0.
    const off_t position = static_cast<off_t>(block) * d.blockSize;
    if (!d.fd.valid() || (block > 0 && d.blockSize == 0) || lseek(d.fd.get(), position, SEEK_SET) != position) {
      Nack(packet.id(), packet.command(), kNackRefused);
      // A failed resume drops the kept transfer, so a later request is NACKed as having none.
      mKept = Kept();
      return;
    }
    d.expected = block;
    d.errors = 0;
    d.progress = mClock.SteadyNow();
    mDownload = std::move(d);
    mKept = Kept();
    Ack(packet.id(), packet.command());
    return;
  }
  if (mUpload.kind != kNone || mUploadQueued) {
    TFMS_ERR("Already.. Woking...#2\n");
    Nack(packet.id(), packet.command(), kNackRefused);
    return;
  }
  Upload u = std::move(mKept.upload);
  mKept = Kept();
  const char* path = UploadPath(u.kind);
  // The backup file goes back to the upload path before it is reopened.
  RunQuoted("cmdsystemmv %s %s\n", "mv -f", kBackupPath, path);
  u.fd = UniqueFd(open(PathRoot::Resolve(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!u.fd.valid()) {
    Nack(packet.id(), packet.command(), kNackRefused);
    return;
  }
  TFMS_LOG("#2 Check info packet\n");
  // sent is set to `block`, so the ACK of the info frame sent below sends block+1. Example: block
  // 4 resumes with block 5.
  u.sent = block;
  u.retries = 0;
  u.progress = mClock.SteadyNow();
  mUpload = std::move(u);
  SendInfoLocked();
}

void TFMSTransfers::CheckTimeout() {
  std::lock_guard<std::mutex> lock(mLock);
  const Clock::SteadyTime now = mClock.SteadyNow();
  // An upload with no progress for longer than kIdle gets NACK 2 and is kept for resume.
  if (mUpload.kind != kNone && now - mUpload.progress > kIdle) {
    TFMS_ERR("Upload Event Time out\n");
    Nack(mUpload.id, mUpload.command, kNackTimeout);
    CloseUploadLocked(true);
  }
  if (mDownload.kind != kNone && now - mDownload.progress > kIdle) {
    TFMS_ERR("Download Event Time out\n");
    Nack(mDownload.id, mDownload.command, kNackTimeout);
    // A stalled download is kept, unlike one ended by errors, so OnFileRetryReq can resume it.
    EndDownloadLocked(true);
  }
}
