/*
 * Keeps two on-card ring queues of packet texts and sends them from its own thread. Each file
 * starts with an 18-byte little-endian header (count, read offset, write offset, wrap mark, 16-bit
 * sum), followed by packets stored back to back up to kRingLimit. Every read, append or removal
 * holds mFileLock and works the same way: open the file, read and check the header, act, then
 * rewrite the header. A header or packet that does not read back empties that queue. Run wakes
 * every kCycleMs and, when enabled, SendQueued peeks at the head, sends it, and removes it only if
 * the head still matches what was sent.
 */
#include "main/kora/fleet/zodi_packet_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/neighbours.h"
#include "platform/path_root.h"

namespace {
constexpr char kSource[] = "zodi_packet_manager.cxx";
constexpr char kPacketStart = '$';
constexpr char kPacketEnd = '#';
// The resend field follows the ninth comma: "$,id,date,time,lat,lon,
// speed,course,satellites,resend,...".
constexpr int kResendCommas = 9;

// Writes at an explicit offset, so the descriptor's file position plays no part; a short write
// counts as a failure and is not retried.
bool WriteAll(int fd, const void* data, size_t length, off_t offset) {
  return pwrite(fd, data, length, offset) == static_cast<ssize_t>(length);
}
}  // namespace

// Fixed byte offsets and explicit little-endian packing keep the on-card layout independent of
// struct padding and host byte order.
void REPO_HEADER::Encode(uint8_t (&bytes)[kSize]) const {
  bytecodec::PutLe32(bytes + kCountOffset, count);
  bytecodec::PutLe32(bytes + kReadOffset, readOffset);
  bytecodec::PutLe32(bytes + kWriteOffset, writeOffset);
  bytecodec::PutLe32(bytes + kWrapOffset, wrapMark);
  bytecodec::PutLe16(bytes + kChecksumOffset, checksum);
}

REPO_HEADER REPO_HEADER::Decode(const uint8_t (&bytes)[kSize]) {
  REPO_HEADER header;
  header.count = bytecodec::GetLe32(bytes + kCountOffset);
  header.readOffset = bytecodec::GetLe32(bytes + kReadOffset);
  header.writeOffset = bytecodec::GetLe32(bytes + kWriteOffset);
  header.wrapMark = bytecodec::GetLe32(bytes + kWrapOffset);
  header.checksum = bytecodec::GetLe16(bytes + kChecksumOffset);
  return header;
}

ZodiPacketManager::ZodiPacketManager() { OnCreate(); }

ZodiPacketManager::~ZodiPacketManager() {
  Stop();
  OnDestroy();
}

int ZodiPacketManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("ZodiPacketMTh");
  return 0;
}

void ZodiPacketManager::OnDestroy() { DeviceThread::OnDestroy(); }

// Notifying under mLoopLock means a WaitCycle that has just tested mStop cannot miss the wake-up;
// the join follows only for a running thread.
int ZodiPacketManager::Stop() {
  ThreadStop();
  {
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  }
  if (IsRunning()) StopUntilExit();
  return 1;
}

// Wraps modulo 65536; the default header gives 0+18+18+0 = 36, which is the 2*kSize it starts
// with, so a freshly cleared header validates.
uint16_t ZodiPacketManager::calChecksum(const REPO_HEADER& header) {
  return static_cast<uint16_t>(header.count + header.readOffset + header.writeOffset + header.wrapMark);
}

bool ZodiPacketManager::HeaderValid(const REPO_HEADER& header) {
  if (header.checksum != calChecksum(header)) return false;
  if (header.readOffset < REPO_HEADER::kSize || header.writeOffset < REPO_HEADER::kSize) return false;
  // A ring filled to its very end leaves an offset equal to the limit;
  // nothing lies beyond it.
  if (header.readOffset > kRingLimit || header.writeOffset > kRingLimit || header.wrapMark >= kRingLimit) {
    return false;
  }
  if (header.wrapMark != 0 && header.wrapMark < REPO_HEADER::kSize) return false;
  // Unwrapped, the reader never passes the writer; with a wrap pending, the
  // reader is on the upper side (up to the mark) and the writer below it.
  if (header.wrapMark == 0 ? header.readOffset > header.writeOffset
                           : header.readOffset < header.writeOffset || header.readOffset > header.wrapMark) {
    return false;
  }
  // An empty ring has its offsets together and no wrap pending; a packet
  // takes at least its two marks, so the bytes between the offsets bound
  // the count.
  if (header.count == 0) return header.readOffset == header.writeOffset && header.wrapMark == 0;
  // Bytes held by the ring; for example wrap 100, read 90, write 30 gives (100+1-90)+(30-18) = 23
  // bytes, so at most 11 packets.
  const uint64_t bytes = header.wrapMark == 0
                             ? header.writeOffset - header.readOffset
                             : (header.wrapMark + 1ull - header.readOffset) + (header.writeOffset - REPO_HEADER::kSize);
  return header.count <= bytes / 2;
}

UniqueFd ZodiPacketManager::openRepository(const char* path) {
  if (!Singleton<DeviceSdcard>::Instance()->Exist()) return UniqueFd();
  UniqueFd fd(open(PathRoot::Resolve(path).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) KORA_ERROR_LINE(kSource, "cannot open %s: %s", path, std::strerror(errno));
  return fd;
}

int ZodiPacketManager::setHeader(int fd, const REPO_HEADER* header) {
  uint8_t bytes[REPO_HEADER::kSize];
  header->Encode(bytes);
  if (!WriteAll(fd, bytes, sizeof(bytes), 0)) {
    KORA_ERROR_LINE(kSource, "queue header not written: %s", std::strerror(errno));
    return 0;
  }
  return 1;
}

int ZodiPacketManager::clearHeader(int fd) {
  DeviceDebug::Print(DeviceDebug::White, "clear Header!!!!\n%s\n", "");
  const REPO_HEADER empty;
  return setHeader(fd, &empty);
}

int ZodiPacketManager::getHeader(int fd, REPO_HEADER* out) {
  uint8_t bytes[REPO_HEADER::kSize];
  if (pread(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes))) {
    *out = REPO_HEADER::Decode(bytes);
    if (HeaderValid(*out)) return 1;
  }
  clearHeader(fd);
  *out = REPO_HEADER();
  return 0;
}

// Reads up to kMaxPacket bytes but never past kRingLimit, and requires '$' at the offset and a '#'
// within what was read; the length includes both marks ("$a,b#" is 5), and the rest of the buffer
// is zeroed so the text is terminated.
ZodiPacketManager::PacketRead ZodiPacketManager::ReadPacketAt(int fd, uint32_t offset, char* out, size_t* length) {
  std::memset(out, 0, kPacketBuffer);
  if (offset >= kRingLimit) return PacketRead::kBad;
  const size_t wanted = std::min<size_t>(kMaxPacket, kRingLimit - offset);
  const ssize_t got = pread(fd, out, wanted, offset);
  // A read error and a read at or past end of file both give got <= 0.
  if (got <= 0 || out[0] != kPacketStart) {
    std::memset(out, 0, kPacketBuffer);
    return PacketRead::kBad;
  }
  const void* end = std::memchr(out + 1, kPacketEnd, static_cast<size_t>(got) - 1);
  if (end == nullptr) {
    std::memset(out, 0, kPacketBuffer);
    return PacketRead::kBad;
  }
  *length = static_cast<size_t>(static_cast<const char*>(end) - out) + 1;
  std::memset(out + *length, 0, kPacketBuffer - *length);
  return PacketRead::kOk;
}

bool ZodiPacketManager::ReadHead(int fd, const REPO_HEADER& header, char* out, size_t* length) {
  if (ReadPacketAt(fd, header.readOffset, out, length) != PacketRead::kOk) return false;
  // Unwrapped, the packets lie between the read and the write offset; with a
  // wrap pending, the reader's side ends at the wrap mark.
  const uint64_t end = static_cast<uint64_t>(header.readOffset) + *length;
  // The wrap mark is the last byte used, inclusive, hence end - 1 is compared with it.
  const bool within = header.wrapMark == 0 ? end <= header.writeOffset : end - 1 <= header.wrapMark;
  if (within) return true;
  std::memset(out, 0, kPacketBuffer);
  return false;
}

void ZodiPacketManager::DropHead(REPO_HEADER* header, size_t length) {
  // The guard keeps the count from wrapping below zero.
  if (header->count > 0) --header->count;
  header->readOffset += static_cast<uint32_t>(length);
  // Once the reader passes the wrap mark it restarts at 18 and the mark clears, because the writer
  // is already below; for example wrap 100, read 90, length 11 gives 101, so read becomes 18.
  if (header->wrapMark != 0 && header->readOffset > header->wrapMark) {
    header->readOffset = REPO_HEADER::kSize;
    header->wrapMark = 0;
  }
  header->checksum = calChecksum(*header);
}

int ZodiPacketManager::readRepoPacket(const char* path, char* out, bool consume) {
  // Cleared first, so the caller sees an empty text on every 0 return; without consume the header
  // is left as it was.
  std::memset(out, 0, kPacketBuffer);
  std::lock_guard<std::mutex> lock(mFileLock);
  UniqueFd fd = openRepository(path);
  if (!fd.valid()) return 0;
  REPO_HEADER header;
  if (getHeader(fd.get(), &header) == 0 || header.count == 0) return 0;
  size_t length = 0;
  if (!ReadHead(fd.get(), header, out, &length)) {
    // The count says packets exist but the head does not read back, so header and data disagree
    // and the queue is emptied.
    KORA_ERROR_LINE(kSource, "%s: no packet where the header counts %u: queue emptied", path, header.count);
    clearHeader(fd.get());
    return 0;
  }
  if (consume) {
    DropHead(&header, length);
    setHeader(fd.get(), &header);
  }
  return static_cast<int>(length);
}

// Overwrites one byte in place, the first one after the ninth comma, so the length never changes;
// an empty field (followed directly by ',' or '#') is refused instead.
bool ZodiPacketManager::MarkResent(char* packet, size_t length) {
  int commas = 0;
  for (size_t i = 0; i < length; ++i) {
    if (packet[i] != ',') continue;
    if (++commas < kResendCommas) continue;
    if (i + 1 >= length || packet[i + 1] == ',' || packet[i + 1] == kPacketEnd) return false;
    packet[i + 1] = '1';
    return true;
  }
  return false;
}

int ZodiPacketManager::addRepoPacket(const char* path, const char* packet) {
  // strnlen is bounded by kPacketBuffer, so an unterminated or over-long text measures at least
  // 512 and is refused.
  const size_t length = packet == nullptr ? 0 : strnlen(packet, kPacketBuffer);
  // With no inner '$' or '#', ReadPacketAt later finds exactly this packet's end.
  if (length > kMaxPacket || length < 2 || packet[0] != kPacketStart || packet[length - 1] != kPacketEnd ||
      std::memchr(packet + 1, kPacketStart, length - 1) != nullptr ||
      std::memchr(packet, kPacketEnd, length - 1) != nullptr) {
    KORA_ERROR_LINE(kSource, "packet of %zu bytes refused: not one \"$\"...\"#\" text of at most %zu bytes", length,
                    kMaxPacket);
    return 0;
  }
  char text[kPacketBuffer] = {};
  std::memcpy(text, packet, length);
  // A packet without the field is still appended unchanged; the failure is only logged.
  if (std::strcmp(path, kResendQueue) == 0 && !MarkResent(text, length)) {
    KORA_ERROR_LINE(kSource, "packet without a resend field");
  }

  std::lock_guard<std::mutex> lock(mFileLock);
  UniqueFd fd = openRepository(path);
  if (!fd.valid()) return 0;
  REPO_HEADER header;
  // A header that did not read back was emptied: the packet starts the
  // queue afresh.
  getHeader(fd.get(), &header);
  // writeOffset - 1 + length is the last byte the packet would occupy. For example, write 41942990
  // with length 60 reaches 41943049, which is at or past the limit, so the writer goes back to 18
  // and the mark becomes 41942989.
  if (header.writeOffset - 1 + length >= kRingLimit) {
    if (header.count == 0) {
      // An empty ring simply restarts at 18 with no mark, as HeaderValid requires for a count of
      // 0.
      header = REPO_HEADER();
    } else {
      header.wrapMark = header.writeOffset - 1;
      header.writeOffset = REPO_HEADER::kSize;
    }
  }
  // Drops the oldest packets that the new one overwrites.
  const uint32_t spanFirst = header.writeOffset;
  const uint32_t spanLast = header.writeOffset + static_cast<uint32_t>(length) - 1;
  char oldest[kPacketBuffer];
  // Walks from the head, dropping each old packet whose first or last byte falls in the span the
  // new one will take, and stops at the first untouched one.
  while (header.count > 0) {
    size_t oldLength = 0;
    // An unreadable head here empties the queue, and the packet is then written into the fresh
    // ring at 18.
    if (ReadPacketAt(fd.get(), header.readOffset, oldest, &oldLength) != PacketRead::kOk) {
      clearHeader(fd.get());
      header = REPO_HEADER();
      break;
    }
    const uint32_t first = header.readOffset;
    const uint32_t last = header.readOffset + static_cast<uint32_t>(oldLength) - 1;
    const bool overwritten = (first >= spanFirst && first <= spanLast) || (last >= spanFirst && last <= spanLast);
    if (!overwritten) break;
    DropHead(&header, oldLength);
  }

  if (!WriteAll(fd.get(), text, length, header.writeOffset)) {
    KORA_ERROR_LINE(kSource, "packet not written to %s: %s", path, std::strerror(errno));
    return 0;
  }
  // The packet is on the card before the header counts it.
  fdatasync(fd.get());
  // The count and write offset advance only after the data has been synced, and the header is
  // rewritten last.
  ++header.count;
  header.writeOffset += static_cast<uint32_t>(length);
  header.checksum = calChecksum(header);
  return setHeader(fd.get(), &header);
}

bool ZodiPacketManager::RemoveHead(const char* path, const char* packet, size_t length) {
  std::lock_guard<std::mutex> lock(mFileLock);
  UniqueFd fd = openRepository(path);
  if (!fd.valid()) return false;
  REPO_HEADER header;
  if (getHeader(fd.get(), &header) == 0 || header.count == 0) return false;
  char head[kPacketBuffer];
  size_t headLength = 0;
  if (!ReadHead(fd.get(), header, head, &headLength)) {
    clearHeader(fd.get());
    return false;
  }
  // Length and bytes must both match, so a head that changed since the peek (for example one
  // dropped by a wrapping append) stays in place.
  if (headLength != length || std::memcmp(head, packet, length) != 0) return false;
  DropHead(&header, headLength);
  return setHeader(fd.get(), &header) == 1;
}

// Peeks with consume false and removes a packet only after its outcome is settled. A failed packet
// from "new" is first appended to "re", which marks its resend field. "re" is drained only after
// "new" runs empty.
void ZodiPacketManager::SendQueued() {
  ZodiPacketSender* sender = mSender.load();
  if (sender == nullptr) return;
  char packet[kPacketBuffer];
  char sending[kPacketBuffer];
  for (;;) {
    if (mStop.load()) return;
    const int length = readRepoPacket(kNewQueue, packet, false);
    if (length <= 0) break;
    // The sender gets a writable copy; the untouched packet is what RemoveHead compares.
    std::memcpy(sending, packet, sizeof(sending));
    if (sender->sendPkt(sending, length) == 1) {
      RemoveHead(kNewQueue, packet, static_cast<size_t>(length));
      continue;
    }
    // Kept in "new" when it cannot go to "re": nothing is dropped.
    if (addRepoPacket(kResendQueue, packet) == 1) RemoveHead(kNewQueue, packet, static_cast<size_t>(length));
    return;
  }
  for (;;) {
    if (mStop.load()) return;
    const int length = readRepoPacket(kResendQueue, packet, false);
    if (length <= 0) return;
    std::memcpy(sending, packet, sizeof(sending));
    // A failed re-send stays at the head and ends the cycle until the next wait.
    if (sender->sendPkt(sending, length) != 1) return;
    RemoveHead(kResendQueue, packet, static_cast<size_t>(length));
  }
}

bool ZodiPacketManager::Enabled() {
  // The storage check reads 0 when no recorder exists, which keeps sending off.
  return ConfigManager::Instance()->GetCalibConf()->ETH.FMS && Neighbours::Get().RecordManagerGetCheckStorage() != 0;
}

void ZodiPacketManager::WaitCycle() {
  std::unique_lock<std::mutex> lock(mLoopLock);
  // The predicate ends the wait early on stop and absorbs spurious wake-ups.
  mLoopCond.wait_for(lock, std::chrono::milliseconds(kCycleMs), [this] { return mStop.load(); });
}

void ZodiPacketManager::Run() {
  // The wait comes first, so the first send happens one cycle after start, and stop is checked
  // again after waking.
  while (!mStop.load()) {
    WaitCycle();
    if (mStop.load()) break;
    if (Enabled()) SendQueued();
  }
}
