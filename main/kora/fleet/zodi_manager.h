// ZodiManager (thread "ZodiMTh"): the fleet back-end of "FMSFormat" 4. It
// reports to a ZodiTech server over its TCP link in a comma-separated text
// protocol ("$,<fourteen fields>,#"): a status packet every 30 s, a packet
// when the identified driver changes, and an event packet once the
// recorder has closed a driver-monitoring clip. Packets go through the
// card's packet queue (ZodiPacketManager), whose thread hands them back to
// sendPkt one by one: sendPkt waits for the server's reply ("...#") and,
// for an event packet, cuts the event's video from the recordings and
// uploads it by FTP (CurlFTP).
//
// Threads: "ZodiMTh" (Run: the 100 ms cycle building packets),
// "ZodiPacketMTh" (sendPkt), the link's thread (OnReadSerial), the
// recorder (setDsmEvent, setVideoCompleted). The event state changes under
// one small lock; the reply and its acknowledge flag under another. Every
// wait (cycle, acknowledgement, clip retries) ends at once on Stop, which
// also aborts an upload under way.
#ifndef MAIN_KORA_FLEET_ZODI_MANAGER_H_
#define MAIN_KORA_FLEET_ZODI_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/curl_easy.h"
#include "main/kora/fleet/fleet_reader.h"
#include "main/kora/fleet/tcp_link.h"
#include "main/kora/fleet/zodi_packet_sender.h"

class CurlFTP;

// One packet's fields as text, each terminated.
struct Standard_tx {
  char terminal[9];
  char date[9];
  char time[7];
  char latitude[11];
  char longitude[12];
  char speed[4];
  char course[4];
  char satellites[3];
  uint8_t resend;
  uint8_t kind;
  uint8_t reserved1;
  uint8_t reserved2;
  char spare[5];
  char event[65];
};

class ZodiManager : public DeviceThread,
                    public Singleton<ZodiManager>,
                    public FleetReader,
                    public ZodiPacketSender {
 public:
  // Packet kinds.
  static constexpr int kStatus = 0;
  static constexpr int kEvent = 1;
  static constexpr int kDriver = 2;

  static constexpr int kCycleMs = 100;
  static constexpr int kStatusCycles = 300;
  // Cycles a late device runs back to back to keep the count in time, up
  // to a status period's worth (more late than that, it counts again from
  // then): the cycle that makes the first status packet can be held for
  // seconds while the queue reads the card's size, and the next status
  // packet is still made 30 s after it, as their stamps tell.
  static constexpr int kCycleCatchUp = kStatusCycles;
  static constexpr std::chrono::seconds kAckWait{180};
  static constexpr int kClipTries = 9;
  static constexpr std::chrono::seconds kClipRetry{5};
  // The event's video: from 7 s before to 8 s after the packet's time.
  static constexpr int kClipBefore = 7;
  static constexpr int kClipAfter = 8;
  static constexpr const char* kClipPath = "/tmp/tmpDSM.mp4";
  static constexpr size_t kBufferSize = 512;
  static constexpr size_t kNameSize = 21;  // a board face name (20 bytes) and its terminator

  explicit ZodiManager(const Clock& clock = Clock::System());
  ~ZodiManager() override;

  ZodiManager(const ZodiManager&) = delete;
  ZodiManager& operator=(const ZodiManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  int OnInit() override { return 0; }
  void OnDeInit() override {}
  void Run() override;
  // Stops everything this back-end runs: wakes every wait, aborts an upload,
  // stops the packet queue's thread and the link, joins. 1.
  virtual int Stop();

  // The recorder began a driver-monitoring clip tagged `code` ("DRO" ...).
  void setDsmEvent(const char* code);
  // The recorder closed that clip.
  void setVideoCompleted();
  // The server's bytes (any delivery size); the number of bytes to read
  // next: 25 after a chunk that begins a reply ("$"), else 1.
  int OnReadSerial(const char* data, unsigned len) override;
  // Sends one queued packet and waits for the reply; an event packet's clip
  // is cut and uploaded. 1 when done, 0 when it stays queued.
  int sendPkt(char* packet, int length) override;

  // The settings Run reads once: "Snapshot_option" and the five enables.
  void LoadOptions();
  // One cycle of Run after its wait: builds and queues what is due.
  void Cycle();
  // Builds a packet of `kind` into txbuf (event time for kind 1); its
  // length.
  int mkTxPkt(int kind, time_t eventTime = 0);
  const char* txbuf() const { return mTxBuf; }
  bool linkConnected() const { return mLink.ReadConnected(); }
  // A reply ending in "#" came since the last packet left.
  bool acknowledged() {
    std::lock_guard<std::mutex> lock(mAckLock);
    return mAcknowledged;
  }

  // "%02d%02d%02d%02d" of serial bytes 1, 2, 7 and 8, each its last two
  // digits.
  static void FormatTerminalId(const unsigned char (&serial)[9], char (&out)[9]);
  // Degrees as ddmm.mmmm with the hemisphere letter from the sign
  // ("N"/"S", "E"/"W"), bounded to `size`.
  static void FormatPosition(double degrees, char positive, char negative, char* out, size_t size);
  static double change_format_lat_lon(double degrees);

  // The bounds of the clip's upload (tests use short ones).
  void SetFtpLimits(const CurlLimits& limits) { mFtpLimits = limits; }

 private:
  struct EventRow;
  static const EventRow kEvents[];

  void fillData(Standard_tx* record, int kind, time_t eventTime);
  // 1 when a closed clip's event code is ready in the event text.
  int chkDSMEventLocked();
  int checkDriverID();
  // The event window and clip name of an event packet: false for other
  // packets; a packet whose id, date or time do not read gives an empty
  // clip name.
  static bool chkEvtPacket(const char* packet, int length, long* start, long* end, std::string* clip);
  bool WaitForAcknowledge();
  // Waits on `cond` until `done` holds, Stop, or `limit` passed on the
  // clock; true when `done` holds.
  template <typename Predicate>
  bool WaitOnClock(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                   Predicate done);
  int Upload(const std::string& clip);
  bool EventEnabled(uint8_t bit) const;
  static bool Enabled();

  C11Mutex<std::mutex> mLoopLock{""};
  std::condition_variable mLoopCond;
  C11Mutex<std::mutex> mAckLock{""};
  std::condition_variable mAckCond;
  bool mAcknowledged = false;  // under mAckLock
  uint8_t mEventBit = 0;       // under mEventLock
  char mEventText[16] = {};
  char mLastDriver[kNameSize] = {};
  char mCurrentDriver[kNameSize] = {};
  std::atomic<uint8_t> mDrowsinessEnable{0};
  std::atomic<uint8_t> mDistractionEnable{0};
  std::atomic<uint8_t> mPhoneEnable{0};
  std::atomic<uint8_t> mSmokingEnable{0};
  std::atomic<uint8_t> mYawnEnable{0};
  TCPLink mLink;
  time_t mEventTime = 0;          // under mEventLock
  uint8_t mVideoCompleted = 0;    // under mEventLock

  const Clock& mClock;
  std::mutex mEventLock;
  uint8_t mSnapshotOption = 0;
  int mCounter = 0;
  char mRxBuf[kBufferSize] = {};  // under mAckLock
  size_t mRxPos = 0;
  char mTxBuf[kBufferSize] = {};
  CurlLimits mFtpLimits;
  // The upload under way, for Stop to abort.
  std::mutex mFtpLock;
  CurlFTP* mActiveFtp = nullptr;
};

#endif  // MAIN_KORA_FLEET_ZODI_MANAGER_H_
