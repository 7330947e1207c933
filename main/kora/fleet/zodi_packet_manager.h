// ZodiPacketManager (thread "ZodiPacketMTh"): the ZodiTech back-end's
// outgoing packets, kept on the SD card so that nothing is lost while the
// server is away or the box is off, and sent in order from its own thread.
//
// Two queue files, laid out by the card's formatter: "new" for packets not
// tried yet, "re" for packets whose sending failed. Each is an 18-byte
// header (REPO_HEADER) and a ring of packet texts ("$" ... "#") stored back
// to back up to 40 MiB; an append that does not fit before the limit goes
// back to offset 18, dropping the oldest packets in its way.
//
// Every operation opens, uses and closes its file under one lock, so the
// appending thread ("ZodiMTh") and this one never interleave a header
// update. A header or a packet that does not read back (bad sum, offsets
// outside the ring, a packet that does not begin with "$" or has no "#"
// within 511 bytes) empties that queue ("clear Header!!!!"). A packet's
// bytes reach the card before the header that makes them part of the ring
// is written, so a power cut loses at most the packet being appended (and
// may send a consumed one twice), never the ring.
#ifndef MAIN_KORA_FLEET_ZODI_PACKET_MANAGER_H_
#define MAIN_KORA_FLEET_ZODI_PACKET_MANAGER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/fleet/zodi_packet_sender.h"

// The queue file's header, little-endian, field by field.
struct REPO_HEADER {
  static constexpr size_t kSize = 18;
  static constexpr size_t kCountOffset = 0;
  static constexpr size_t kReadOffset = 4;
  static constexpr size_t kWriteOffset = 8;
  static constexpr size_t kWrapOffset = 12;
  static constexpr size_t kChecksumOffset = 16;

  uint32_t count = 0;                // packets in the ring
  uint32_t readOffset = kSize;       // the oldest packet
  uint32_t writeOffset = kSize;      // where the next packet goes
  uint32_t wrapMark = 0;             // the last byte used before the writer went back to 18
  uint16_t checksum = 2 * kSize;     // calChecksum

  void Encode(uint8_t (&bytes)[kSize]) const;
  static REPO_HEADER Decode(const uint8_t (&bytes)[kSize]);
};

class ZodiPacketManager : public DeviceThread, public Singleton<ZodiPacketManager> {
 public:
  static constexpr const char* kNewQueue = "/mnt/sdcard/FTP/FTP_Storage_new.dat";
  static constexpr const char* kResendQueue = "/mnt/sdcard/FTP/FTP_Storage_re.dat";
  // The ring ends here (the queue file's size).
  static constexpr uint32_t kRingLimit = 41943040;
  // A packet buffer; packets hold at most kMaxPacket bytes with both marks.
  static constexpr size_t kPacketBuffer = 512;
  static constexpr size_t kMaxPacket = kPacketBuffer - 1;
  static constexpr int kCycleMs = 100;

  ZodiPacketManager();
  ~ZodiPacketManager() override;

  ZodiPacketManager(const ZodiPacketManager&) = delete;
  ZodiPacketManager& operator=(const ZodiPacketManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  void Run() override;
  // Sets the stop flag, wakes the cycle wait and joins; 1.
  virtual int Stop();

  // Who sends the packets (ZodiManager); set before Start.
  void SetSender(ZodiPacketSender* sender) { mSender.store(sender); }

  // The 16-bit sum of the four fields.
  static uint16_t calChecksum(const REPO_HEADER& header);

  // The oldest packet of the queue file `path` into `out` (kPacketBuffer
  // bytes, cleared first, terminated); its length, or 0 when the file
  // cannot be opened, is empty or does not read back (then emptied). With
  // `consume` the packet also leaves the queue.
  int readRepoPacket(const char* path, char* out, bool consume);
  // Appends `packet` ("$" ... "#", at most kMaxPacket bytes, no "$" or "#"
  // inside); into the re-send queue with its resend field set to "1". 1 on
  // success, 0 when refused or the file cannot be used.
  int addRepoPacket(const char* path, const char* packet);

  // One cycle's sending: the "new" queue in order (a failed packet moves
  // to "re" and ends the cycle), then, once "new" is empty, the "re" queue
  // in order (a failed packet stays first and ends the cycle).
  void SendQueued();

  // Sets the resend field (after the ninth comma) of a packet text to "1";
  // false when the text has no such field.
  static bool MarkResent(char* packet, size_t length);

 private:
  enum class PacketRead { kOk, kBad };

  // Opens an existing queue file when the card is there (-1 otherwise).
  // The caller holds the file lock.
  UniqueFd openRepository(const char* path);
  // 1 with a valid header in `out`; else 0 after writing the empty header.
  int getHeader(int fd, REPO_HEADER* out);
  int setHeader(int fd, const REPO_HEADER* header);
  int clearHeader(int fd);
  static bool HeaderValid(const REPO_HEADER& header);
  // The packet at `offset` into `out` (kPacketBuffer bytes, terminated).
  static PacketRead ReadPacketAt(int fd, uint32_t offset, char* out, size_t* length);
  // The head packet of `header`'s ring into `out`; false when there is none
  // where the header says the packets lie (a packet running past the write
  // offset, or past the wrap mark: a count the offsets do not hold).
  static bool ReadHead(int fd, const REPO_HEADER& header, char* out, size_t* length);
  // The head of `header`'s ring, `length` bytes, leaves it.
  static void DropHead(REPO_HEADER* header, size_t length);
  // Removes the head of `path` when it is still `packet` (the packet just
  // sent; an append that wrapped may have dropped it meanwhile).
  bool RemoveHead(const char* path, const char* packet, size_t length);
  // Waits one cycle or until Stop.
  void WaitCycle();
  // "FMS" on and the recorder's storage check passed.
  static bool Enabled();

  C11Mutex<std::mutex> mLoopLock{""};
  std::condition_variable mLoopCond;
  // Serialises every use of a queue file, from open to close.
  C11Mutex<std::mutex> mFileLock{""};
  std::atomic<ZodiPacketSender*> mSender{nullptr};
};

#endif  // MAIN_KORA_FLEET_ZODI_PACKET_MANAGER_H_
