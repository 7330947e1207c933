/*
 * Drives the DLC terminal link on its own thread. Run sends the settings report a fixed number of
 * times, then sends the event status each cycle it changes, possibly followed by a snapshot
 * transfer. Received bytes come through OnReadSerial into the decoder under mRxLock, and OnFrame
 * either applies a settings command or posts the RS232 ACK and the terminal's answers to the two
 * waiters armed by SendAwaited. mSnapshotState carries the snapshot exchange between the sending
 * thread and the receive side. A settings command can also ask for a reboot, which Run carries
 * out.
 */
#include "main/kora/fleet/dlc_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/fms_common.h"
#include "main/kora/fleet/fms_frames.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/shutdown.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/tools.h"
#include "main/kora/version.h"

namespace {
constexpr char kSource[] = "dlc_manager.cxx";
constexpr uint8_t kReportLetter = 'T';
constexpr uint8_t kStatusLetter = 'B';
constexpr uint8_t kCommandLetter = 'A';
constexpr uint8_t kAnswerLetter = 'a';
constexpr uint8_t kRebootMark = 'V';
constexpr int kKmhUnit = 0;

// The snapshot files this back-end sends, in the order it looks for them.
constexpr const char* kSnapshotFiles[] = {
    "/tmp/event_image_drowsiness.jpg", "/tmp/event_image_distraction.jpg", "/tmp/event_image_phone.jpg",
    "/tmp/event_image_smoking.jpg",    "/tmp/event_image_notlisted.jpg",
};

// The receive side's error lines name the reader, whichever helper found
// the fault.
#define DLC_READ_ERROR(text) \
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, \
                     "%s:%s:%d: error: " text "%s\n", kSource, "OnReadSerial", __LINE__, "")

// A one-bit field written back: a set bit keeps a non-zero setting (some
// take values above 1), a clear bit clears it.
uint8_t OneBit(uint8_t current, bool set) {
  // Example: a stored 2 with the bit set stays 2; a stored 0 with the bit set becomes 1; a clear
  // bit gives 0 whatever was stored.
  if (!set) return 0;
  return current != 0 ? current : 1;
}

// Bit 0 is enable, bits 1-2 sound, bit 3 vibration, bits 4-5 sensitivity; e.g. Enable 1, sound 2,
// no vibration, sensitivity 3 gives 0x01|0x04|0x30 = 0x35. Higher sound or sensitivity bits are
// dropped.
uint8_t WarningByte(const CalibWarning& w) {
  return static_cast<uint8_t>((w.Enable != 0 ? 0x01 : 0) | ((w.WarningSound & 0x03) << 1) |
                              (w.Vibration != 0 ? 0x08 : 0) | ((w.Sensitivity & 0x03) << 4));
}

// The inverse of WarningByte: 0x35 sets sound 2 and sensitivity 3, clears vibration, and keeps a
// non-zero Enable as it is.
void ApplyWarningByte(uint8_t b, CalibWarning& w) {
  w.Enable = OneBit(w.Enable, (b & 0x01) != 0);
  w.WarningSound = (b >> 1) & 0x03;
  w.Vibration = OneBit(w.Vibration, (b & 0x08) != 0);
  w.Sensitivity = (b >> 4) & 0x03;
}

SharedData* Board() { return SharedManager::Board(); }

// Broken down in UTC from the clock's wall time, not in local time.
std::tm UtcNow(const Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.WallNow());
  std::tm utc{};
  gmtime_r(&now, &utc);
  return utc;
}
}  // namespace

DLCManager::DLCManager(const Clock& clock)
    : mClock(clock),
      mRs232Ack(clock, "### RS232 ACK Timeout ###\n%s\n"),
      mAnswer(clock),
      mDecoder([this](const uint8_t* frame, size_t len) { OnFrame(frame, len); }),
      mSerial(*this) {
  // Event options are taken from the calibration as it stands at construction.
  OnCreate();
  mEvents.LoadOptions(*ConfigManager::Instance()->GetCalibConf());
}

DLCManager::~DLCManager() {
  Stop();
  OnDestroy();
}

int DLCManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("DLCMTh");
  return 0;
}

void DLCManager::OnDestroy() { DeviceThread::OnDestroy(); }

// Order: stop receiving, ask the thread to stop, and wake Run from its cycle wait. The notify
// happens under mLoopLock so the wake cannot fall between Run's predicate check and its wait. Then
// both waiters are stopped and the thread is awaited. Always returns 1.
int DLCManager::Stop() {
  mSerial.RecvStop();
  ThreadStop();
  {
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  }
  mRs232Ack.Stop();
  mAnswer.Stop();
  if (IsRunning()) StopUntilExit();
  return 1;
}

// --- Sending ---------------------------------------------------------------

std::array<uint8_t, DlcFrames::kReportSize> DLCManager::GenSettingReport(const std::tm& utc) {
  // Bytes 2 to 19 use the same layout that ParseSetRx reads back from a command. Byte 20 is fixed
  // at 1, 21 to 23 carry the version and 24 to 25 the micom version.
  std::array<uint8_t, DlcFrames::kReportSize> report{};
  ConfigManager* config = ConfigManager::Instance();
  const calib_conf& conf = *config->GetCalibConf();
  const CalibDsm& dsm = conf.DSM;
  const CalibMiscellaneous& misc = conf.Miscellaneous;
  report[0] = 'y';
  report[1] = kReportLetter;
  report[2] = WarningByte(dsm.Drowsiness);
  report[3] = WarningByte(dsm.Distraction);
  report[4] = WarningByte(dsm.Phone);
  report[5] = WarningByte(dsm.Smoking);
  report[6] = WarningByte(dsm.Yawning);
  report[7] = conf.Speed.Type;
  report[8] = dsm.SoundLevel;
  report[9] = static_cast<uint8_t>(config->GetDetectSpeed());
  // Bit 0 is voice recording, bits 1-3 G-sensor sensitivity (0-7), bit 4 driving log.
  report[10] = static_cast<uint8_t>((conf.DVR.VoiceRecording ? 0x01 : 0) | ((conf.DVR.GSensorSensitivity & 0x07) << 1) |
                                    (conf.DVR.DrivingLog ? 0x10 : 0));
  report[11] = conf.DVR.RecordRatio & 0x0F;
  // Bit 0 is set for any non-zero video format and bit 3 only when the camera block equals 2; the
  // other bits are plain flags.
  report[12] = static_cast<uint8_t>((misc.VideoOutFormat != 0 ? 0x01 : 0) | (misc.InformationDisplay ? 0x02 : 0) |
                                    (misc.Snapshot ? 0x04 : 0) | (misc.Camerablock == 2 ? 0x08 : 0) |
                                    (misc.Snapshot_notlisted ? 0x10 : 0) | (misc.Snapshot_distraction ? 0x20 : 0));
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar values.
  bytecodec::PutBe16(&report[13], static_cast<uint16_t>(utc.tm_year + 1900));
  report[15] = static_cast<uint8_t>(utc.tm_mon + 1);
  report[16] = static_cast<uint8_t>(utc.tm_mday);
  report[17] = static_cast<uint8_t>(utc.tm_hour);
  report[18] = static_cast<uint8_t>(utc.tm_min);
  report[19] = static_cast<uint8_t>(utc.tm_sec);
  report[20] = 1;
  unsigned major = 0, minor = 0, patch = 0;
  // A version string that does not parse leaves the unread parts at 0; each part is cut to one
  // byte.
  std::sscanf(KORA_VERSION, "%u.%u.%u", &major, &minor, &patch);
  report[21] = static_cast<uint8_t>(major);
  report[22] = static_cast<uint8_t>(minor);
  report[23] = static_cast<uint8_t>(patch);
  // Without the shared board, bytes 24 and 25 stay 0.
  if (const SharedData* board = Board()) {
    int first = 0, second = 0;
    board->GetMicomVersion(first, second);
    report[24] = static_cast<uint8_t>(first);
    report[25] = static_cast<uint8_t>(second);
  }
  return report;
}

// Returns 1 only when the status byte is non-zero and differs from the last one computed. E.g.
// 0x01 then 0x09 returns 1; a following 0x00 returns 0 but is remembered, so a later 0x01 is
// reported again.
int DLCManager::GenBasicData(uint8_t* status) {
  // The status bit of each event the terminal is told of (yawning is not).
  static constexpr struct {
    FleetEventGate::Event event;
    uint8_t bit;
  } kStatusBits[] = {
      {FleetEventGate::kDrowsiness, 0x01},
      {FleetEventGate::kDistraction, 0x02},
      {FleetEventGate::kPhone, 0x08},
      {FleetEventGate::kSmoking, 0x10},
  };
  uint8_t bits = 0;
  if (const SharedData* board = Board()) {
    // Uses the speed that Run stored this cycle.
    const FleetEventGate::Events active = mEvents.Active(*board, static_cast<int>(mSpeed.load()));
    for (const auto& status : kStatusBits) {
      if (active[status.event]) bits |= status.bit;
    }
  }
  *status = bits;
  const bool changed = bits != mLastEvent && bits != 0;
  mLastEvent = bits;
  return changed ? 1 : 0;
}

// Every caller counts a result above 0 as sent.
int DLCManager::Send(const std::vector<uint8_t>& frame) {
  return mSerial.SendMessage(frame.data(), static_cast<int>(frame.size()));
}

bool DLCManager::SendDlcACKorNACK(bool ack) { return Send(ack ? DlcFrames::Ack() : DlcFrames::Nack()) > 0; }

// Clears both flags and arms both waiters before the frame goes out, because the receive side can
// answer before WaitForAcknowledge starts waiting. A failed send returns false without waiting.
bool DLCManager::SendAwaited(const std::vector<uint8_t>& frame) {
  mRs232AckFlag.store(false);
  mAnswerFlag.store(false);
  mRs232Ack.Arm();
  mAnswer.Arm();
  if (Send(frame) <= 0) return false;
  return WaitForAcknowledge();
}

bool DLCManager::WaitForRs232Ack() { return mRs232Ack.Wait(kAckWait); }

// Two stages: the RS232 ACK within kAckWait, then the terminal's answer. The result is the
// answer's flag, so a posted negative answer also returns false, such as a refused snapshot step
// or 'y' 'a' with a value other than 1.
bool DLCManager::WaitForAcknowledge() {
  if (!WaitForRs232Ack()) {
    DeviceDebug::Print(DeviceDebug::White, "sanpshot Rs232 acknowledge failed\n%s\n", "");
    mAnswerFlag.store(false);
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "sanpshot Rs232 acknowledge OK\n%s\n", "");
  // The answer follows the RS232 ACK: its limit counts from that one.
  if (!mAnswer.WaitUntil(mRs232Ack.ReceivedAt() + kAckWait)) {
    mAnswerFlag.store(false);
    return false;
  }
  return mAnswerFlag.load();
}

// Waits only for the RS232 ACK, never for an answer frame.
void DLCManager::SendEventStatus(uint8_t status) {
  const uint8_t payload[] = {'y', kStatusLetter, status};
  mRs232AckFlag.store(false);
  mRs232Ack.Arm();
  if (Send(DlcFrames::EncodeDlc(payload, sizeof(payload))) <= 0 || !WaitForRs232Ack()) {
    DeviceDebug::Print(DeviceDebug::White, "sanpshot Rs232 acknowledge failed\n%s\n", "");
    return;
  }
  DeviceDebug::Print(DeviceDebug::White, "sanpshot Rs232 acknowledge OK\n%s\n", "");
  FMSManager* fms = FMSManager::Peek();
  // A pending snapshot is sent only when snapshotOption() is false and the FMS side reports one.
  // The FMS flag is cleared after the attempt, whatever its result.
  if (mEvents.snapshotOption() || fms == nullptr || !fms->GetSnapShot()) return;
  SendSnapshot();
  fms->SetSnapShotFalse();
}

bool DLCManager::SendSnapshot() {
  FMSManager* fms = FMSManager::Peek();
  if (fms == nullptr) return false;
  std::vector<uint8_t> jpeg;
  const char* file = nullptr;
  const FMSManager::SnapshotTake took =
      fms->TakeSnapshotFile(kSnapshotFiles, sizeof(kSnapshotFiles) / sizeof(kSnapshotFiles[0]), &jpeg, &file);
  // With no file found, the snapshot state and the decoder are left as they are.
  if (took == FMSManager::SnapshotTake::kNone) return false;
  DeviceDebug::Print(DeviceDebug::White, "Send SnapShot [%s]%s\n", file, "");
  bool sent = false;
  if (took == FMSManager::SnapshotTake::kUnreadable) {
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] image open fail%s\n", kSource, __LINE__, "");
  } else {
    sent = TransferSnapshot(jpeg);
  }
  // Every attempt that found a file ends idle with the decoder emptied. The reset holds mRxLock
  // because the receive side feeds the same decoder.
  mSnapshotState.store(kIdle);
  std::lock_guard<std::mutex> lock(mRxLock);
  mDecoder.Reset();
  return sent;
}

// State walk: the init answer moves kStartSent to kReady. Each block sets kBlockSent, which a
// saved answer turns back to kReady, or kLastBlockSent, which a saved answer keeps, so the loop
// ends after the last block. The finish answer moves kEndSent to kIdle. A refused answer sets
// kIdle, and SendAwaited then fails.
bool DLCManager::TransferSnapshot(const std::vector<uint8_t>& jpeg) {
  const size_t size = jpeg.size();
  mSnapshotState.store(kStartSent);
  DeviceDebug::Print(DeviceDebug::White, "start snp!! block count : [%d] Image size : [%d]\n%s\n",
                     static_cast<int>(DlcFrames::NominalBlockCount(size)), static_cast<int>(size), "");
  if (!SendAwaited(DlcFrames::EncodeDlcSNP(DlcFrames::kSnpStart))) {
    DeviceDebug::Print(DeviceDebug::White, "sanpshot acknowledge start failed\n%s\n", "");
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "sanpshot acknowledge start OK\n%s\n", "");
  const std::tm utc = UtcNow(mClock);
  size_t offset = 0;
  int partial = 0;
  uint8_t block[DlcFrames::kMaxBlock];
  // Example: a 1000-byte image with no cuts goes as 7 date plus 220 image bytes, then 227, 227,
  // 227 and 99, five blocks.
  while (mSnapshotState.load() == kReady) {
    const bool first = partial == 0;
    // A block after the first with no image bytes left ends the transfer as failed.
    if (!first && offset >= size) {
      DeviceDebug::Print(DeviceDebug::White, "image partial error!!!!!%s\n", "");
      return false;
    }
    size_t head = 0;
    if (first) {
      bytecodec::PutBe16(block, static_cast<uint16_t>(utc.tm_year + 1900));
      block[2] = static_cast<uint8_t>(utc.tm_mon + 1);
      block[3] = static_cast<uint8_t>(utc.tm_mday);
      block[4] = static_cast<uint8_t>(utc.tm_hour);
      block[5] = static_cast<uint8_t>(utc.tm_min);
      block[6] = static_cast<uint8_t>(utc.tm_sec);
      head = DlcFrames::kDateBytes;
      DeviceDebug::Print(DeviceDebug::White, "snp date : [%d-%d-%d %d:%d:%d]\n%s\n", utc.tm_year + 1900,
                         utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, "");
    }
    const size_t take = std::min(DlcFrames::kMaxBlock - head, size - offset);
    std::memcpy(block + head, jpeg.data() + offset, take);
    // A block whose sum would hold 0x10 goes shorter (the date stays whole).
    size_t length = DlcFrames::BlockLength(block, head + take);
    // If the cut would leave only date bytes, the full block is sent instead, with its sum as it
    // is.
    if (length <= head && take > 0) length = head + take;
    // Only image bytes advance the offset, so bytes cut from this block open the next one.
    offset += length - head;
    ++partial;
    const bool last = offset >= size;
    mSnapshotState.store(last ? kLastBlockSent : kBlockSent);
    DeviceDebug::Print(DeviceDebug::White, "partial : [%d] !!! len : [%d]\n%s\n", partial, static_cast<int>(length),
                       "");
    const std::vector<uint8_t> frame = DlcFrames::EncodeDlcSNP(DlcFrames::kSnpData, block, length);
    DeviceDebug::Print(DeviceDebug::White, "dlc len : [%d]\n%s\n", static_cast<int>(frame.size()), "");
    if (!SendAwaited(frame)) {
      DeviceDebug::Print(DeviceDebug::White, "sanpshot acknowledge data failed\n%s\n", "");
      return false;
    }
    DeviceDebug::Print(DeviceDebug::White, "sanpshot acknowledge data OK\n%s\n", "");
  }
  // Also reached when an answer left a state other than kReady; only the last block's saved answer
  // lets the end request go out.
  if (mSnapshotState.load() != kLastBlockSent) return false;
  DeviceDebug::Print(DeviceDebug::White, "finish snp!!\n%s\n", "");
  mSnapshotState.store(kEndSent);
  if (!SendAwaited(DlcFrames::EncodeDlcSNP(DlcFrames::kSnpEnd))) {
    DeviceDebug::Print(DeviceDebug::White, "sanpshot acknowledge end failed\n%s\n", "");
    return false;
  }
  DeviceDebug::Print(DeviceDebug::White, "sanpshot acknowledge end OK\n%s\n", "");
  return true;
}

void DLCManager::Run() {
  // The report and its time are built once before the loop, so every repeat carries the start
  // time.
  const std::array<uint8_t, DlcFrames::kReportSize> report = GenSettingReport(UtcNow(mClock));
  const std::vector<uint8_t> reportFrame = DlcFrames::EncodeDlc(report.data(), report.size());
  mSerial.Start();
  int cycle = 0;
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mLoopLock);
      // Wakes early for a stop or a reboot request; otherwise one cycle per kCycleMs.
      mLoopCond.wait_for(lock, std::chrono::milliseconds(kCycleMs),
                         [this] { return mStop.load() || mRebootRequested.load(); });
    }
    if (mStop.load()) break;
    // The reboot is carried out on this thread, not in the receive path that requested it.
    if (mRebootRequested.exchange(false)) RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
    if (const SharedData* board = Board()) mSpeed.store(board->GetSpeed());
    ++cycle;
    // Until kReports reports have gone out, every second cycle sends one and no event status is
    // sent. A failed send is retried on a later even cycle.
    if (mReportsSent.load() < kReports) {
      if (cycle % 2 == 0 && Send(reportFrame) > 0) mReportsSent.fetch_add(1);
      continue;
    }
    uint8_t status = 0;
    if (GenBasicData(&status) == 1) SendEventStatus(status);
  }
}

// --- Receiving -------------------------------------------------------------

int DLCManager::OnReadSerial(const char* data, unsigned len) {
  // OnFrame runs inside Feed, so every frame is handled while mRxLock is held.
  std::lock_guard<std::mutex> lock(mRxLock);
  mDecoder.Feed(reinterpret_cast<const uint8_t*>(data), len);
  return 1;
}

void DLCManager::OnFrame(const uint8_t* frame, size_t len) {
  // `len` counts the two sum bytes: the fields end before them.
  const size_t body = len - 2;
  switch (frame[0]) {
    case DlcFrames::kTypeData: {
      // A data frame needs a sub of 0 or 1; its body starts at frame[2].
      if (body < 2 || frame[1] > 1) {
        DLC_READ_ERROR("DLC Type Error");
        return;
      }
      if (body >= 4 && frame[2] == 'y' && frame[3] == kCommandLetter) {
        // A settings command must be exactly kCommandFrame bytes long; ParseSetRx gets it from its
        // 'y' on.
        if (len != kCommandFrame) {
          DLC_READ_ERROR("Packet Invalid");
          return;
        }
        ParseSetRx(frame + 2);
        return;
      }
      if (body >= 5 && frame[2] == 'y' && frame[3] == kAnswerLetter) {
        // Only a value of 1 is positive; anything else wakes the waiter with a negative result.
        mAnswerFlag.store(frame[4] == 1);
        mAnswer.Post(true, frame[4] == 1 ? 1 : 0);
        return;
      }
      DLC_READ_ERROR("Body Type Error");
      return;
    }
    case DlcFrames::kTypeAck:
      DeviceDebug::Print(DeviceDebug::White, "rs232ack\n%s\n", "");
      // The flag lets snapshot answers through; SendAwaited and SendEventStatus clear it before
      // each send.
      mRs232AckFlag.store(true);
      mRs232Ack.Post(true, 1);
      return;
    case DlcFrames::kTypeSnapshot:
      // Snapshot answers are dropped until an RS232 ACK has come for the current send.
      if (!mRs232AckFlag.load() || body < 2) {
        DLC_READ_ERROR("DLC Type Error");
        return;
      }
      OnSnapshotAnswer(frame[1]);
      return;
    default:
      DLC_READ_ERROR("DLC Type Error");
      return;
  }
}

// An answer is accepted only as the next step from the state the last request left. The terminal
// then gets an ACK before the waiter wakes, so its reply precedes the next request.
void DLCManager::OnSnapshotAnswer(uint8_t sub) {
  struct Step {
    uint8_t sub;
    int state;
    int next;
    const char* line;
  };
  static const Step kSteps[] = {
      {DlcFrames::kSnpInitAccepted, kStartSent, kReady, "Snapshot initialization ack\n%s\n"},
      {DlcFrames::kSnpBlockSaved, kBlockSent, kReady, "Snapshot data was saved ack\n%s\n"},
      {DlcFrames::kSnpBlockSaved, kLastBlockSent, kLastBlockSent, "Snapshot data was saved final ack\n%s\n"},
      {DlcFrames::kSnpFinished, kEndSent, kIdle, "Snapshot data was finished ack\n%s\n"},
  };
  const int state = mSnapshotState.load();
  for (const Step& step : kSteps) {
    if (step.sub != sub || step.state != state) continue;
    DeviceDebug::Print(DeviceDebug::White, step.line, "");
    mSnapshotState.store(step.next);
    mAnswerFlag.store(true);
    SendDlcACKorNACK(true);
    mAnswer.Post(true, 1);
    return;
  }
  // A storage error or any out-of-step answer aborts the transfer: the state goes idle, a NACK is
  // sent and the waiter gets a negative answer.
  DeviceDebug::Print(DeviceDebug::White, sub == DlcFrames::kSnpStorageError ? "Storage error\n%s\n" : "not defined\n%s\n",
                     "");
  mSnapshotState.store(kIdle);
  mAnswerFlag.store(false);
  SendDlcACKorNACK(false);
  mAnswer.Post(true, 0);
}

// `p` starts at the 'y', so p[2] to p[19] line up with the report bytes of GenSettingReport; p[20]
// is not read.
void DLCManager::ParseSetRx(const uint8_t* p) {
  calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  CalibDsm& dsm = conf.DSM;
  CalibDvr& dvr = conf.DVR;
  CalibMiscellaneous& misc = conf.Miscellaneous;
  ApplyWarningByte(p[2], dsm.Drowsiness);
  ApplyWarningByte(p[3], dsm.Distraction);
  ApplyWarningByte(p[4], dsm.Phone);
  ApplyWarningByte(p[5], dsm.Smoking);
  ApplyWarningByte(p[6], dsm.Yawning);
  conf.Speed.Type = p[7];
  dsm.SoundLevel = p[8];
  // Any unit but mph reads as km/h.
  const int unit = p[7] == 1 ? 1 : kKmhUnit;
  FmsFrames::SetWorkingSpeed(p[9], unit, dsm.WorkingSpeed, dsm.FillOut, true);
  dvr.VoiceRecording = (p[10] & 0x01) != 0;
  dvr.GSensorSensitivity = (p[10] >> 1) & 0x07;
  dvr.DrivingLog = (p[10] & 0x10) != 0;
  dvr.RecordRatio = p[11] & 0x0F;
  misc.VideoOutFormat = OneBit(misc.VideoOutFormat, (p[12] & 0x01) != 0);
  misc.InformationDisplay = (p[12] & 0x02) != 0;
  misc.Snapshot = (p[12] & 0x04) != 0;
  // Bit 3 set means 2; a clear bit only turns a 2 into 1 and keeps any other value.
  if ((p[12] & 0x08) != 0) {
    misc.Camerablock = 2;
  } else if (misc.Camerablock == 2) {
    misc.Camerablock = 1;
  }
  misc.Snapshot_notlisted = (p[12] & 0x10) != 0;
  misc.Snapshot_distraction = (p[12] & 0x20) != 0;
  std::tm utc{};
  // The command's date is taken as UTC and shifted back to tm fields before it sets the clock.
  utc.tm_year = bytecodec::GetBe16(p + 13) - 1900;
  utc.tm_mon = p[15] - 1;
  utc.tm_mday = p[16];
  utc.tm_hour = p[17];
  utc.tm_min = p[18];
  utc.tm_sec = p[19];
  SetClockFromUtc(utc);
  // The switch lock, the input correction and the write come after every field is set, so the
  // correction sees the whole command.
  dsm.HWSwitchLock = true;
  BasicInputCorrection(&dsm, &dvr, kSource);
  ConfigManager::Instance()->WriteConfiguration(false);
  // A 'V' in byte 21 asks for a reboot. The flag is set and Run is woken under mLoopLock, and Run
  // then powers off.
  if (p[21] == kRebootMark) {
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] reboot%s\n", kSource, __LINE__, "");
    mRebootRequested.store(true);
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  }
}
