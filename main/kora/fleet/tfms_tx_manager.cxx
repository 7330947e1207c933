/*
 * Builds the Teltonika link's outgoing messages and sends them. Each builder fills a TPacket, and
 * Send completes it with MakeHeaderCrc and pushes it onto mQueue. The Run thread pops at most one
 * frame per wake-up and writes it through WriteFrame. mWriteLock guards both mFd and each whole
 * write, so a queued frame, DirectAckSend's immediate write and a descriptor swap never
 * interleave. Port failures end in NoteDrop, which counts drops and rate-limits their log lines,
 * while the event report reads the shared board and the calibration config at send time.
 */
#include "main/kora/fleet/tfms_tx_manager.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/fleet/fms_frames.h"
#include "main/kora/fleet/teltonika_basic_settings.h"
#include "main/kora/fleet/teltonika_fields.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/version.h"

namespace {
constexpr uint8_t kTimeMessage = 0x01;
constexpr uint8_t kEchoMessage = 0x09;
constexpr uint8_t kSerialMessage = 0x0A;
constexpr uint8_t kEventReport = 0x00;
constexpr uint8_t kEventListEntry = 0x07;
constexpr uint8_t kBasicSettings = 0x06;
constexpr std::chrono::minutes kDropLogInterval{1};
}  // namespace

// OnCreate runs from the constructor, so the class name is already set once the object exists.
TFMSTxManager::TFMSTxManager(const Clock& clock) : mClock(clock) { OnCreate(); }

TFMSTxManager::~TFMSTxManager() {
  // Stop comes first: it raises mStop and wakes Run, and only after that does OnDestroy run.
  Stop();
  OnDestroy();
}

int TFMSTxManager::OnCreate() {
  // The base names the object "device_thread.cxx": it goes first, so that
  // the thread runs as "TFMSTx".
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("TFMSTx");
  return 0;
}

void TFMSTxManager::Stop() {
  mStop.store(true);
  {
    // Notifying under mWakeLock means Run is either before its predicate check, where it sees
    // mStop, or already waiting, where it gets the notify; the stop cannot slip in between.
    std::lock_guard<std::mutex> lock(mWakeLock);
    mWake.notify_all();
  }
  StopUntilExit();
}

void TFMSTxManager::Run() {
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mWakeLock);
      // Sleeps one kCycle unless stopped. At most one frame leaves per wake-up, so a full
      // 500-frame queue takes about 500 × 50 ms = 25 s to drain.
      mWake.wait_for(lock, kCycle, [this] { return mStop.load(); });
    }
    if (mStop.load()) break;
    // mOut is reused every cycle; the wake lock is released by now, and WriteFrame takes the
    // writer's lock itself.
    if (getSendMessage(&mOut) == 1) WriteFrame(mOut.buf, mOut.size);
  }
}

void TFMSTxManager::setfd(int fd) {
  std::lock_guard<std::mutex> lock(mWriteLock);
  setfdLocked(fd);
}

// The caller keeps this lock across closing and reopening the port and sets the new descriptor
// with setfdLocked, because setfd would lock mWriteLock a second time.
std::unique_lock<std::mutex> TFMSTxManager::LockWriter() { return std::unique_lock<std::mutex>(mWriteLock); }

void TFMSTxManager::setfdLocked(int fd) {
  mFd = fd;
  DeviceDebug::Print(DeviceDebug::White, "TFMSTxManager::setTxPos %d\n", fd);
}

void TFMSTxManager::inputSendMessage(const char* data, int size) {
  // Empty or negative sizes queue nothing; when Push reports that the queue had to drop a frame,
  // this only logs.
  if (size <= 0) return;
  bool dropped = false;
  mQueue.Push(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size), &dropped);
  if (dropped) DeviceDebug::Print(DeviceDebug::Red, "TFMSTxManger message.size() Do not Input > 500 %s\n", "");
}

int TFMSTxManager::getSendMessage(TPacket* out) { return mQueue.Pop(out) ? 1 : 0; }

void TFMSTxManager::clearMessage() { mQueue.Clear(); }

bool TFMSTxManager::Send(TPacket* packet, unsigned short id) {
  // A packet MakeHeaderCrc rejects is not queued, and the caller learns this from the false
  // return.
  if (MakeHeaderCrc(packet, id) == 0) return false;
  inputSendMessage(reinterpret_cast<const char*>(packet->buf), static_cast<int>(packet->size));
  return true;
}

void TFMSTxManager::BuildAnswer(TPacket* packet, uint8_t code, uint8_t command, uint8_t flag, uint8_t reason) {
  packet->Begin(code);
  // The answer's three payload bytes are the answered command, the flag and the reason.
  packet->payload()[0] = command;
  packet->payload()[1] = flag;
  packet->payload()[2] = reason;
}

void TFMSTxManager::AckSend(unsigned short id, uint8_t command, uint8_t flag, uint8_t reason) {
  TPacket packet;
  BuildAnswer(&packet, kAck, command, flag, reason);
  Send(&packet, id);
}

void TFMSTxManager::NackSend(unsigned short id, uint8_t command, uint8_t flag, uint8_t reason) {
  TPacket packet;
  BuildAnswer(&packet, kNack, command, flag, reason);
  Send(&packet, id);
}

bool TFMSTxManager::DirectAckSend(unsigned short id, uint8_t command) {
  TPacket packet;
  BuildAnswer(&packet, kAck, command, 0, 0);
  // Bypasses mQueue: the ACK goes straight to the port through WriteFrame, ahead of any queued
  // frames, and the result is the port's.
  MakeHeaderCrc(&packet, id);
  return WriteFrame(packet.buf, packet.size);
}

void TFMSTxManager::TimeAndDateSend(unsigned short id) {
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(mClock.WallNow().time_since_epoch()).count();
  DeviceDebug::Print(DeviceDebug::White, "GetTimeStamp : %lld \n", ms);
  TPacket packet;
  packet.Begin(kTimeMessage);
  // Wall-clock milliseconds since the epoch, as 8 little-endian bytes.
  bytecodec::PutLe64(packet.payload(), static_cast<uint64_t>(ms));
  Send(&packet, id);
}

void TFMSTxManager::SerialNumSend(unsigned short id) {
  char serial[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  TPacket packet;
  packet.Begin(kSerialMessage);
  // The 16-byte field is zeroed first, so a shorter serial is zero-padded; a longer one is cut to
  // 16 bytes with no terminator.
  std::memset(packet.payload(), 0, kSerialNumberSize);
  std::memcpy(packet.payload(), serial, strnlen(serial, kSerialNumberSize));
  Send(&packet, id);
}

void TFMSTxManager::EchoBack(const TPacket* received) {
  // Frames whose length lies outside kMinLength..kMaxLength are not echoed.
  if (received->length() < TPacket::kMinLength || received->length() > TPacket::kMaxLength) return;
  TPacket packet;
  // Copies length() + 7 bytes of the received frame, replaces byte 7 with 0x09 and sends it under
  // the received id, so MakeHeaderCrc writes a fresh CRC.
  std::memcpy(packet.buf, received->buf, received->length() + 7u);
  packet.buf[7] = kEchoMessage;
  Send(&packet, received->id());
}

void TFMSTxManager::EvtInfoSend(unsigned short id, int count, int index, const evt_info_data& record) {
  TPacket packet;
  packet.Begin(kEventListEntry);
  // The fixed fields take 23 bytes (2+2+1+8+4+4+1+1) and the name up to 10 more, so everything
  // after the name stays zero.
  std::memset(packet.payload(), 0, 42);
  ByteWriter w(packet.payload(), 42);
  w.Le16(static_cast<uint16_t>(count));
  w.Le16(static_cast<uint16_t>(index));
  w.U8(record.eventBit);
  w.Le64(record.timeMs);
  w.Le32(static_cast<uint32_t>(record.latitude));
  w.Le32(static_cast<uint32_t>(record.longitude));
  w.U8(record.speed);
  w.U8(record.speedUnit);
  // A zero-terminated text of up to 10 characters.
  w.Bytes(record.name.data(), strnlen(record.name.data(), record.name.size()));
  Send(&packet, id);
}

namespace {

// The event bits of the report: the detections of the enabled warnings, the
// driver's absence, the unknown-driver bit and the seat belt.
uint8_t ReportEventBits(const SharedData& board, const CalibDsm& dsm, bool absent) {
  TagPSRResult psr{};
  board.GetPsr(psr);
  const unsigned pfid = board.GetPfid();
  const uint32_t p = psr.word[0];
  struct Bit {
    bool set;
    uint8_t enable;
  };
  const Bit bits[] = {
      {(pfid & 0x60) != 0, dsm.Drowsiness.Enable}, {(pfid & 0x0C) != 0, dsm.Distraction.Enable},
      {(pfid & 0x600) != 0, dsm.Yawning.Enable},   {(p & 0x2) != 0, dsm.Phone.Enable},
      {(p & 0x4) != 0, dsm.Smoking.Enable},
  };
  uint8_t out = 0;
  // Bit i of the result is entry i of bits, set only when it is both detected and enabled; e.g.
  // drowsiness detected and enabled with the driver absent gives 0x01 | 0x20 = 0x21.
  for (size_t i = 0; i < sizeof(bits) / sizeof(bits[0]); ++i) {
    if (bits[i].set && bits[i].enable != 0) out |= static_cast<uint8_t>(1u << i);
  }
  // Absence and the 0x40 bit have no enable gate; the seat-belt bit does.
  if (absent) out |= 0x20;
  if ((pfid & 0x20000) != 0) out |= 0x40;
  if ((p & 0x8) != 0 && dsm.Seatbelt.Enable != 0) out |= 0x80;
  return out;
}

// The driver field: "Absence", the face-match name when face IDs are
// stored, else the face name ("Not listed" as "Not Listed").
std::array<char, 10> ReportDriver(const SharedData& board, bool absent) {
  std::array<char, 10> field{};
  std::string text;
  if (absent) {
    text = "Absence";
  } else if (teltonika_fields::FaceIdsStored()) {
    text = teltonika_fields::FaceMatchName();
  } else {
    unsigned char name[SharedData::kNameSize] = {};
    int length = 0;
    board.GetCurrentFaceName(name, length);
    text.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), sizeof(name)));
    if (text == "Not listed") text = "Not Listed";
  }
  // At most 10 bytes go into the zero-filled field: "Absence" leaves 3 zero bytes, and a name of
  // 10 or more characters fills it with no terminator.
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
  return field;
}

}  // namespace

void TFMSTxManager::BasicSettingsSend(unsigned short id) {
  TeltonikaBasicSettings::Report report;
  report.version = FmsFrames::VersionBytes(KORA_VERSION);
  // Without a board, the micom version keeps the report's default.
  if (SharedData* board = SharedManager::Board()) {
    int first = 0;
    int second = 0;
    board->GetMicomVersion(first, second);
    report.micomVersion = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
  }
  FaceIDManager* faces = FaceIDManager::Instance();
  const int count = std::min<int>(faces->GetFaceIDSize(), TeltonikaBasicSettings::kMaxFaceNames);
  // Face positions are 1-based and capped at kMaxFaceNames; each name ends at its first zero byte
  // or at the array's size.
  for (int position = 1; position <= count; ++position) {
    _DataFaceID face{};
    faces->GetFaceID(position, face);
    report.faceNames.emplace_back(reinterpret_cast<const char*>(face.name),
                                  strnlen(reinterpret_cast<const char*>(face.name), sizeof(face.name)));
  }
  const auto payload = TeltonikaBasicSettings::Build(*ConfigManager::Instance()->GetCalibConf(), report);
  TPacket packet;
  packet.Begin(kBasicSettings);
  std::memcpy(packet.payload(), payload.data(), payload.size());
  Send(&packet, id);
}

void TFMSTxManager::EventSend() {
  SharedData* board = SharedManager::Board();
  // Without a board no report is queued at all.
  if (board == nullptr) return;
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  TagFaceDetectResult face{};
  board->GetFaceAbsence(face);
  const bool absent = face.absence != 0;
  const bool gpsValid = board->GpsValid.load();
  double latitude = 0;
  double longitude = 0;
  // Without a valid fix the position stays 0,0, and only the fix byte below tells this apart from
  // a real 0,0.
  if (gpsValid) board->GetLaLongitude(latitude, longitude);
  // Logs only when the position differs exactly from the last logged one.
  if (latitude != mReportedLatitude || longitude != mReportedLongitude) {
    DeviceDebug::Print(DeviceDebug::White, "latitude %f  longitude%f\n", latitude, longitude);
    mReportedLatitude = latitude;
    mReportedLongitude = longitude;
  }
  const uint32_t error = static_cast<uint32_t>(board->GetErrorCode());
  const bool gsensor = board->GetGsensor();

  TPacket packet;
  packet.Begin(kEventReport);
  // The writes below fill the 33 payload bytes: 1+1+10+1+1+4+4+1+8+1+1.
  ByteWriter w(packet.payload(), kEventReportPayload);
  w.U8(teltonika_fields::Speed(board->GetSpeed(), conf.Speed.Type));
  w.U8(ReportEventBits(*board, conf.DSM, absent));
  const std::array<char, 10> driver = ReportDriver(*board, absent);
  w.Bytes(driver.data(), driver.size());
  // 0 when GetRecord is false, else 2 with conf.DVR.VoiceRecording set and 1 without.
  w.U8(board->GetRecord() ? (conf.DVR.VoiceRecording ? 2 : 1) : 0);
  // 0 without a valid fix, 1 for a valid fix at exactly 0,0, and 2 otherwise.
  w.U8(!gpsValid ? 0 : (latitude == 0 && longitude == 0 ? 1 : 2));
  // The coordinates are big-endian, unlike the little-endian time field below.
  w.Be32(static_cast<uint32_t>(teltonika_fields::ScaledDegrees(latitude)));
  w.Be32(static_cast<uint32_t>(teltonika_fields::ScaledDegrees(longitude)));
  // Bits 2..4 of the error code move to bits 0..2, e.g. error 0x1C gives 7; 0x10 marks a covered
  // camera.
  w.U8(static_cast<uint8_t>(((error >> 2) & 0x7) | (board->GetCameraCovered() ? 0x10 : 0)));
  w.Le64(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(mClock.WallNow().time_since_epoch()).count()));
  w.U8(gsensor ? 1 : 0);
  w.U8(1);
  // The G-sensor flag is cleared only when this report carried it as set.
  if (gsensor) board->SetGsensor(false);
  Send(&packet, 0);
}

bool TFMSTxManager::WriteFrame(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mWriteLock);
  return WriteFrameLocked(data, size);
}

bool TFMSTxManager::WriteFrameLocked(const uint8_t* data, size_t size) {
  // An empty frame is neither written nor counted as a drop.
  if (size == 0) return false;
  // No descriptor set yet: the frame counts as a drop.
  if (mFd < 0) {
    NoteDrop(size);
    return false;
  }
  // The 1 s bound covers the whole frame and is measured on std::chrono::steady_clock, not on
  // mClock.
  const auto deadline = std::chrono::steady_clock::now() + kWriteBound;
  size_t sent = 0;
  while (sent < size) {
    // write may take only part of the frame; the loop resumes from sent until every byte is out.
    const ssize_t n = write(mFd, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // EINTR retries at once, without checking the deadline.
    if (n < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Any error other than EAGAIN, or a spent deadline, drops the frame; EAGAIN and a zero-byte
    // write go on to poll.
    if ((n < 0 && errno != EAGAIN) || left.count() <= 0) {
      NoteDrop(size);
      return false;
    }
    pollfd p{mFd, POLLOUT, 0};
    // Waits at most the time left for the port to accept data; the next write decides whether it
    // did.
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

void TFMSTxManager::NoteDrop(size_t size) {
  ++mDropsSinceLog;
  const Clock::SteadyTime now = mClock.SteadyNow();
  // Every drop is counted, but a line is printed only for the first drop and then at most once per
  // kDropLogInterval; e.g. drops at 0 s, 10 s, 30 s and 65 s print at 0 s (1 dropped) and at 65 s
  // (3 dropped).
  if (mDropLogged && now - mLastDropLog < kDropLogInterval) return;
  DeviceDebug::Print(DeviceDebug::Red, "TFMSTx: a frame of %zu bytes not taken by the port, %u dropped\n", size,
                     mDropsSinceLog);
  mDropLogged = true;
  mLastDropLog = now;
  mDropsSinceLog = 0;
}
