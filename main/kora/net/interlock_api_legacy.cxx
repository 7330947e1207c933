/*
 * Answers the legacy interlock protocol's requests, one handler per message type, each taking the
 * raw frame, the frame's byte count and the socket. A handler reads the request body through
 * BodyOf and the bounded readers TextAt, Be32At and U8At, acts on the calibration settings, the
 * shared board state, the face store, the recorder or the card, and answers through Reply. Reply
 * builds the answer header from the request's header with MakeResHeaderPacket and sends header,
 * big-endian body (built with Body) and ETX in one message. mLock guards the live calibration
 * settings, mRecord and mRecordStopped. mRebootRequest is raised after a stored configuration, a
 * restore or an update attempt. A configuration write runs WriteConfig (size and range checks),
 * then ConfDone (apply and store, rolled back on failure), then SetManualTime.
 */
#include "main/kora/net/interlock_api_legacy.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/config/secret_settings.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/net/vehicle_profile_file.h"
#include "main/kora/record/record_message.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/log_save_manager.h"
#include "main/kora/system/tools.h"
#include "main/kora/version.h"
#include "platform/path_root.h"

namespace {

// The name and the password each sit in a 16-byte NUL-terminated field: the name at body offset 0,
// the password at offset 16.
constexpr size_t kLoginFieldSize = 16;
constexpr size_t kStreamUrlSize = 256;
// The serial reply carries this count in one byte, then exactly this many bytes of the formatted
// serial.
constexpr size_t kSerialFieldSize = 14;
// Serial model whose account is the customer's.
constexpr int kCustomerAccountModel = 35;
// Converts km/h to mph in VehicleSignalBody, e.g. 100 gives lround(62.1371) = 62.
constexpr double kMilesPerKilometre = 0.621371;
constexpr unsigned kSpeedCorrectionDivisor = 40;
// Sounds 997 and 998 are named directly in this folder as four-digit wav files, without going
// through WarnSoundPath.
constexpr char kWarnSoundFolder[] = "/kora7/res/sound/WARN/";
// The CAN speed signal types up to this one take a speed correction.
constexpr uint8_t kLastCorrectableSpeedType = 10;
// The captured face's file is written by the saver; a pause lets it land.
constexpr useconds_t kCaptureFilePause = 100 * 1000;

// Appends big-endian numbers and bytes to a reply body.
class Body {
 public:
  // Each appender returns the builder, so a body chains: Body().Be32(kOk).U8(1) yields five bytes,
  // the status word then the flag.
  Body& U8(uint8_t v) {
    mBytes.push_back(v);
    return *this;
  }
  Body& Be16(uint16_t v) {
    uint8_t b[2];
    bytecodec::PutBe16(b, v);
    mBytes.insert(mBytes.end(), b, b + 2);
    return *this;
  }
  Body& Be32(uint32_t v) {
    uint8_t b[4];
    bytecodec::PutBe32(b, v);
    mBytes.insert(mBytes.end(), b, b + 4);
    return *this;
  }
  // `text` in a NUL-padded field of `size` bytes (cut to fit, terminated).
  Body& Text(const std::string& text, size_t size) {
    // At most size - 1 text bytes, so at least one NUL always follows; a 300-character URL in a
    // 256-byte field keeps 255 characters and one NUL. A size of 0 is not allowed.
    const size_t used = std::min(text.size(), size - 1);
    mBytes.insert(mBytes.end(), text.begin(), text.begin() + static_cast<long>(used));
    mBytes.insert(mBytes.end(), size - used, 0);
    return *this;
  }
  // Exactly `size` bytes of `text`, NUL-padded, no terminator needed.
  Body& Field(const char* text, size_t size) {
    // Unlike Text, a text of exactly `size` characters fills the field with no NUL, e.g. a
    // 14-character serial fills all 14 bytes.
    const size_t used = strnlen(text, size);
    mBytes.insert(mBytes.end(), text, text + used);
    mBytes.insert(mBytes.end(), size - used, 0);
    return *this;
  }
  Body& Bytes(const uint8_t* data, size_t size) {
    mBytes.insert(mBytes.end(), data, data + size);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return mBytes; }

 private:
  std::vector<uint8_t> mBytes;
};

// The NUL-terminated text at `offset` of `body` within `size` bytes; false
// when no terminator lies within them.
bool TextAt(const std::vector<uint8_t>& body, size_t offset, size_t size, std::string* out) {
  if (offset >= body.size()) return false;
  // The field may run past the body's end; only the bytes present are searched. A 20-byte body
  // with offset 16 and size 16 leaves a limit of 4.
  const size_t limit = std::min(size, body.size() - offset);
  const auto* start = reinterpret_cast<const char*>(body.data() + offset);
  const size_t length = strnlen(start, limit);
  // No NUL within the limit: the field is refused, so a 16-character name in a 16-byte field never
  // matches.
  if (length == limit) return false;
  out->assign(start, length);
  return true;
}

uint32_t Be32At(const std::vector<uint8_t>& body, size_t offset) {
  // Reads as 0 when fewer than four bytes remain, so a short request looks like one asking for 0.
  return offset + 4 <= body.size() ? bytecodec::GetBe32(body.data() + offset) : 0;
}

// Same rule as Be32At for one byte: past the body's end it reads 0.
uint8_t U8At(const std::vector<uint8_t>& body, size_t offset) { return offset < body.size() ? body[offset] : 0; }

SharedData* Board() { return SharedManager::Board(); }

// Packs "major.minor.patch" into one word: "1.2.3" gives 0x010203. Parts that do not parse stay 0.
uint32_t FirmwareVersion() {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::sscanf(KORA_VERSION, "%u.%u.%u", &major, &minor, &patch);
  return (major << 16) | (minor << 8) | patch;
}

class DeviceLog {
 public:
  // False when no log ring exists, so the log request then answers with the missing-file status.
  static bool Extract(const char* path) {
    LogSaveManager* ring = LogSaveManager::Peek();
    return ring != nullptr && ring->ExtractFile(path);
  }
};

}  // namespace

InterlockAPILEGACY::InterlockAPILEGACY() : InterlockAPILEGACY(std::make_unique<DataManager::DeviceActions>()) {}

// The actions object carries the reboot and sound playing; mExtractLog starts as the log ring's
// extractor.
InterlockAPILEGACY::InterlockAPILEGACY(std::unique_ptr<DataManager::DeviceActions> actions)
    : mActions(std::move(actions)), mExtractLog(&DeviceLog::Extract) {}

InterlockAPILEGACY::~InterlockAPILEGACY() = default;

// --- Frames ------------------------------------------------------------------

std::vector<uint8_t> InterlockAPILEGACY::BodyOf(const unsigned char* frame, int total) {
  // A frame shorter than a header plus ETX gives an empty body, which every reader then treats as
  // zeros and missing texts.
  if (frame == nullptr || total < static_cast<int>(interlock::kEmptyFrameSize)) return {};
  return std::vector<uint8_t>(frame + interlock::kHeaderSize, frame + total - interlock::kEtxSize);
}

int InterlockAPILEGACY::Reply(const unsigned char* frame, int total, int sock, const std::vector<uint8_t>& body) const {
  // Only the request's header is needed; with less than a header nothing is sent and the result is
  // -1.
  if (frame == nullptr || total < static_cast<int>(interlock::kHeaderSize)) return -1;
  _commonpacket request;
  std::memcpy(&request.header, frame, interlock::kHeaderSize);
  _commonheader header{};
  // The length given to the answer header counts the body plus ETX, e.g. a status-only answer is 4
  // + kEtxSize.
  MakeResHeaderPacket(&header, request, static_cast<uint32_t>(body.size() + interlock::kEtxSize));
  std::vector<uint8_t> out(interlock::kHeaderSize + body.size() + interlock::kEtxSize);
  std::memcpy(out.data(), &header, interlock::kHeaderSize);
  std::copy(body.begin(), body.end(), out.begin() + interlock::kHeaderSize);
  std::memcpy(out.data() + interlock::kHeaderSize + body.size(), interlock::kEtx, interlock::kEtxSize);
  // SendMSG reports success as 1; that is turned into 0, anything else into -1.
  return SendMSG(sock, out.data(), out.size()) == 1 ? 0 : -1;
}

int InterlockAPILEGACY::ReplyStatus(const unsigned char* frame, int total, int sock, uint32_t status) const {
  return Reply(frame, total, sock, Body().Be32(status).bytes());
}

int InterlockAPILEGACY::ReplyFile(const unsigned char* frame, int total, int sock, uint32_t status,
                                  const std::string& path) const {
  // An empty path gives a field of kFilePathSize zero bytes after the status.
  return Reply(frame, total, sock, Body().Be32(status).Text(path, kFilePathSize).bytes());
}

// --- Handlers ----------------------------------------------------------------

int InterlockAPILEGACY::Interlock_Res_Login(const unsigned char* frame, int total, int sock) {
  const std::vector<uint8_t> body = BodyOf(frame, total);
  // Serial model 35 selects the customer's login pair; any other model the other pair.
  const bool customer = ConfigManager::Instance()->SerialModel() == kCustomerAccountModel;
  std::string name;
  std::string password;
  // Short-circuit: an unterminated name stops before the password is read, and both texts must
  // equal the account's exactly.
  const bool match = TextAt(body, 0, kLoginFieldSize, &name) &&
                     TextAt(body, kLoginFieldSize, kLoginFieldSize, &password) &&
                     name == SecretSettings::WebLoginName(customer) &&
                     password == SecretSettings::WebLoginPassword(customer);
  if (match) DeviceDebug::Print(DeviceDebug::White, "Login Success!!!%s\n", "");
  // The status word is kOk even for a refused login; the byte after it carries 0 for a match or
  // kLoginRefused.
  return Reply(frame, total, sock, Body().Be32(kOk).U8(match ? 0 : kLoginRefused).bytes());
}

// Logout sends nothing and always returns 0.
int InterlockAPILEGACY::Interlock_Res_Logout(const unsigned char*, int, int) { return 0; }

int InterlockAPILEGACY::Interlock_Res_Check_Calibration(const unsigned char* frame, int total, int sock) {
  const int magic = ConfigManager::Instance()->GetCalibMagic();
  // Calibration counts as saved only when every bit of kConfiguredBits is set in the magic, not
  // just some of them.
  const bool saved = (magic & calib_conf::kConfiguredBits) == calib_conf::kConfiguredBits;
  return Reply(frame, total, sock, Body().Be32(kOk).U8(saved ? 1 : 0).bytes());
}

std::vector<uint8_t> InterlockAPILEGACY::VehicleSignalBody(uint8_t unit) {
  const SharedData* board = Board();
  long speed = board->GetSpeed();
  // Unit 1 asks for miles; any other unit keeps the board's value. Then the speed is held to
  // 0..255 so it fits one byte: 300 km/h sends 255, or 186 in miles.
  if (unit == 1) speed = std::lround(static_cast<double>(speed) * kMilesPerKilometre);
  speed = std::clamp(speed, 0L, 255L);
  // Bit 0 is the left turn signal, bit 1 the right, so both on gives 3.
  const uint8_t turns = static_cast<uint8_t>((board->GetLeftTurnSignal() ? 1 : 0) | (board->GetRightTurnSignal() ? 2 : 0));
  const uint16_t rpm = static_cast<uint16_t>(std::min(board->GetRpm(), 0xFFFFu));
  // Eight bytes: status, speed, turn bits, then rpm capped at 65535.
  return Body().Be32(kOk).U8(static_cast<uint8_t>(speed)).U8(turns).Be16(rpm).bytes();
}

void InterlockAPILEGACY::TakeSignalChoice(uint8_t signal, uint8_t unit) {
  // The settings keep the source as "GPS" (1) or not; the request says CAN
  // with any value but 0.
  const uint8_t gps = signal == 0 ? 1 : 0;
  {
    std::lock_guard<std::mutex> hold(mLock);
    calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    // A change of source zeroes both board speeds, so the old source's last reading is not
    // reported under the new one.
    if (conf->Speed.Signal != gps) {
      Board()->SetSpeed(0);
      Board()->SetSubSpeed(0);
    }
    conf->Speed.Signal = gps;
    // Signal and unit are stored together under mLock; the log lines after it run outside the
    // lock.
    conf->Speed.Type = unit;
  }
  DeviceDebug::Print(DeviceDebug::White, "=============================\n%s\n", "");
  DeviceDebug::Print(DeviceDebug::White, "Set type : %s\n%s\n", gps ? "GPS" : "CAN", "");
  DeviceDebug::Print(DeviceDebug::White, "Set unit : %s\n%s\n", unit == 1 ? "Mile" : "Km/h", "");
  DeviceDebug::Print(DeviceDebug::White, "=============================\n%s\n", "");
}

int InterlockAPILEGACY::Interlock_Res_Read_VehicleSignal(const unsigned char* frame, int total, int sock) {
  // Keeps answering on the same socket: each round applies the two choice bytes (signal, unit),
  // replies with the live signal and waits for the next request, until the peer stops or sends
  // something else.
  std::vector<uint8_t> body = BodyOf(frame, total);
  // Replies go to the sender of the first frame.
  const std::vector<uint8_t> first(frame, frame + std::max(total, 0));
  // Later requests are read into a buffer the size of the first frame.
  std::vector<uint8_t> next(static_cast<size_t>(std::max(total, 1)));
  for (;;) {
    TakeSignalChoice(U8At(body, 0), U8At(body, 1));
    if (Reply(first.data(), total, sock, VehicleSignalBody(U8At(body, 1))) != 0) return -1;
    const ssize_t got = recv(sock, next.data(), next.size(), 0);
    // Zero (peer closed) or an error ends the stream with 0, not -1.
    if (got <= 0) {
      DeviceDebug::Print(DeviceDebug::White, "read error\n%s\n", "");
      return 0;
    }
    // A further request: its two choice bytes; anything that is not a frame
    // of the stream ends it.
    _commonpacket request;
    // A frame that does not convert, or one of another message type, ends the stream with 0 and
    // gets no reply.
    if (convertBuff2Packet(next.data(), static_cast<size_t>(got), &request) != 1 ||
        request.header.APIMsgType != interlock::kReadVehicleSignal) {
      DeviceDebug::Print(DeviceDebug::White, "read error\n%s\n", "");
      return 0;
    }
    body = request.body;
  }
}

int InterlockAPILEGACY::Interlock_Res_Write_VehicleFile(const unsigned char* frame, int total, int sock) {
  const std::vector<uint8_t> body = BodyOf(frame, total);
  // The first four bytes give the profile's size; the profile bytes follow them.
  const uint32_t size = Be32At(body, 0);
  const size_t carried = body.size() > 4 ? body.size() - 4 : 0;
  // E.g. a 10-byte body carries 6 bytes, so a size of 8 is refused before the profile file is
  // touched.
  if (body.size() < 4 || size > carried) {
    // A size the request does not carry: nothing is written.
    DeviceDebug::Print(DeviceDebug::Red, "[%s %d - ERR] vehicle file size beyond the request%s\n", "WriteVehicleFile",
                       __LINE__, "");
    return ReplyStatus(frame, total, sock, kVehicleFileFailed);
  }
  // The profile file is truncated and gets exactly `size` bytes; bytes beyond the size in the
  // request are dropped.
  std::ofstream out(PathRoot::Resolve(kCanProfilePath), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(body.data() + 4), static_cast<std::streamsize>(size));
  out.close();
  bool applied = false;
  // The stream is still good after close only if both the write and the close succeeded.
  if (out) {
    // Decrypted, read and applied by the one CAN-profile import; the live
    // settings stay as they were on any failure.
    std::lock_guard<std::mutex> hold(mLock);
    calib_conf* live = ConfigManager::Instance()->GetCalibConf();
    calib_conf staged = *live;
    // The import gets a copy of the live settings alongside the live ones and succeeds when it
    // returns 1.
    applied = decoding_can_data_file(&staged, live) == 1;
  }
  if (!applied) {
    DeviceDebug::Print(DeviceDebug::Red, "[%s %d - ERR] vehicle profile not applied%s\n", "WriteVehicleFile", __LINE__, "");
  }
  return ReplyStatus(frame, total, sock, applied ? kOk : kVehicleFileFailed);
}

// Corrects the CAN speed factor against the current speed, under mLock for the whole step.
void InterlockAPILEGACY::factor_correction() {
  std::lock_guard<std::mutex> hold(mLock);
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  // With Signal 1 the board's sub speed is used, otherwise its main speed.
  const unsigned speed = conf->Speed.Signal == 1 ? Board()->GetSubSpeed() : Board()->GetSpeed();
  // Speed types above 10 and a zero speed leave the factor unchanged.
  if (conf->CAN.Speed.Type > kLastCorrectableSpeedType || speed == 0) return;
  conf->CAN.Speed.Factor = static_cast<int32_t>(
      DataManager::SpeedFactorCorrection(static_cast<uint32_t>(conf->CAN.Speed.Factor), speed, kSpeedCorrectionDivisor));
  // The corrected factor is passed on through the neighbours once stored.
  Neighbours::Get().MpkgSetSpeedFactor();
}

int InterlockAPILEGACY::Interlock_Res_SpeedCorrection(const unsigned char* frame, int total, int sock) {
  factor_correction();
  // The answer is kOk also when no correction was made.
  return ReplyStatus(frame, total, sock, kOk);
}

int InterlockAPILEGACY::Interlock_Res_Read_DeviceVersion(const unsigned char* frame, int total, int sock) {
  int major = 0;
  int minor = 0;
  Board()->GetMicomVersion(major, minor);
  DeviceDebug::Print(DeviceDebug::White, "Version %s\n", KORA_VERSION);
  // Major in the high byte, minor in the low: version 2.5 gives 517.
  const uint32_t micom = static_cast<uint32_t>(major) * 256 + static_cast<uint32_t>(minor);
  // Twelve bytes: status, packed firmware version, packed micom version.
  return Reply(frame, total, sock, Body().Be32(kOk).Be32(FirmwareVersion()).Be32(micom).bytes());
}

int InterlockAPILEGACY::Interlock_Res_Read_SerialNumber(const unsigned char* frame, int total, int sock) {
  char serial[ConfigManager::kSerialFormatSize] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  return Reply(frame, total, sock,
               Body().Be32(kOk).U8(kSerialFieldSize).Field(serial, kSerialFieldSize).bytes());
}

int InterlockAPILEGACY::Interlock_Res_LivePlay(const unsigned char* frame, int total, int sock) {
  char address[32] = {};
  Board()->GetRTSPIP(address);
  int32_t port = 0;
  // One byte longer than the URI field, and zero-filled, so a URI that fills its field is still
  // terminated.
  char name[sizeof(CalibVstream::URI) + 1] = {};
  {
    std::lock_guard<std::mutex> hold(mLock);
    const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
    // Port and URI are read together under mLock so they come from one state of the settings.
    port = conf->VSTREAM.PORTR;
    std::memcpy(name, conf->VSTREAM.URI, sizeof(conf->VSTREAM.URI));
  }
  char url[kStreamUrlSize] = {};
  // The port is padded to four digits, so 554 appears as "0554"; a URL longer than 255 characters
  // is cut.
  std::snprintf(url, sizeof(url), "rtsp://%s:%04d/%s", address, port, name);
  Board()->LegacyClientActive.store(false);
  return Reply(frame, total, sock, Body().Be32(kOk).Text(url, kStreamUrlSize).bytes());
}

int InterlockAPILEGACY::Interlock_Res_LiveDone(const unsigned char* frame, int total, int sock) {
  return ReplyStatus(frame, total, sock, kOk);
}

int InterlockAPILEGACY::Interlock_Res_PlaySound(const unsigned char* frame, int total, int sock) {
  // The sound number is the body's first word; the reply is kOk whether or not a sound was found
  // and played.
  InterlockPlaySound(static_cast<int>(Be32At(BodyOf(frame, total), 0)));
  return ReplyStatus(frame, total, sock, kOk);
}

int InterlockAPILEGACY::Interlock_Res_Diagnosis(const unsigned char* frame, int total, int sock) {
  const int code = Board()->GetErrorCode();
  // A byte is 1 when its error bit is clear. The four bytes report bits 3, 2, 4 and 7 in that
  // order: code 0x08 gives 0, 1, 1, 1.
  auto clear = [code](int bit) -> uint8_t { return (code & (1 << bit)) == 0 ? 1 : 0; };
  Board()->LegacyClientActive.store(false);
  return Reply(frame, total, sock, Body().Be32(kOk).U8(clear(3)).U8(clear(2)).U8(clear(4)).U8(clear(7)).bytes());
}

int InterlockAPILEGACY::Interlock_Res_Read_Conf(const unsigned char* frame, int total, int sock) {
  // The record is refreshed and copied under mLock, so the reply is built and sent outside the
  // lock.
  Board()->LegacyClientActive.store(true);
  InterlockConfRecord::Bytes record;
  {
    std::lock_guard<std::mutex> hold(mLock);
    ReadConfig();
    record = mRecord;
  }
  DeviceDebug::Print(DeviceDebug::White, "===== CONFIG Read OK =====\n%s\n", "");
  std::vector<uint8_t> body = Body().Be32(kOk).bytes();
  // Status word, then the record's bytes as they are.
  body.insert(body.end(), record.begin(), record.end());
  return Reply(frame, total, sock, body);
}

int InterlockAPILEGACY::Interlock_Res_Write_Conf(const unsigned char* frame, int total, int sock) {
  const std::vector<uint8_t> body = BodyOf(frame, total);
  InterlockConfRecord::ManualTime time;
  bool saved = false;
  {
    std::lock_guard<std::mutex> hold(mLock);
    // Stored before the answer, so a success is only told once it is on
    // flash; a record that cannot be stored changes nothing.
    saved = WriteConfig(body) && ConfDone();
    // The time to set is taken from the just-stored record while still under the lock.
    if (saved) time = InterlockConfRecord::TimeOf(mRecord);
  }
  // A refused or unsaved record gets kConfigWriteFailed, and then neither the clock nor a reboot
  // is touched.
  if (!saved) return ReplyStatus(frame, total, sock, kConfigWriteFailed);
  DeviceDebug::Print(DeviceDebug::White, "===== CONFIG Write OK =====\n%s\n", "");
  // The answer goes out before the clock is changed and the reboot flag is raised.
  const int sent = ReplyStatus(frame, total, sock, kOk);
  SetManualTime(time);
  mRebootRequest.store(true);
  return sent;
}

int InterlockAPILEGACY::Interlock_Res_DoRecord(const unsigned char* frame, int total, int sock) {
  // Without storage the request is refused and nothing reaches the recorder.
  if (Neighbours::Get().RecordManagerGetCheckStorage() == 0) {
    return ReplyStatus(frame, total, sock, kStorageOrFileMissing);
  }
  // A non-zero first byte starts recording; 0 or a missing byte holds it.
  SetDoRecord(U8At(BodyOf(frame, total), 0) != 0);
  return ReplyStatus(frame, total, sock, kOk);
}

int InterlockAPILEGACY::Interlock_Res_RecList(const unsigned char* frame, int total, int sock) {
  // The list is written to the fixed list path; the reply names that path, or an empty field on
  // failure.
  const bool written = MakeRespList(kRecordListPath);
  return ReplyFile(frame, total, sock, written ? kOk : kRecordListFailed, written ? kRecordListPath : "");
}

int InterlockAPILEGACY::Interlock_Res_Download_Video(const unsigned char* frame, int total, int sock) {
  const std::vector<uint8_t> body = BodyOf(frame, total);
  std::string relative;
  // An unterminated path counts as empty, which CardFileFor refuses.
  if (!TextAt(body, 0, kFilePathSize, &relative)) relative.clear();
  DeviceDebug::Print(DeviceDebug::White, "pPacket->body->filepath : [%s]\n%s\n", relative.c_str(), "");
  const std::string path = CardFileFor(relative);
  return ReplyFile(frame, total, sock, path.empty() ? kStorageOrFileMissing : kOk, path);
}

int InterlockAPILEGACY::Interlock_Res_Restore(const unsigned char* frame, int total, int sock) {
  // Face store, gaze settings and stored configuration are reset and a reboot requested; the reply
  // is kOk whatever WriteConfiguration returns.
  FaceIDManager::Instance()->ResetFaceID();
  ConfigManager* config = ConfigManager::Instance();
  config->ResetGaze();
  config->WriteConfiguration(true);
  mRebootRequest.store(true);
  return ReplyStatus(frame, total, sock, kOk);
}

bool InterlockAPILEGACY::PlainFileName(const std::string& name) {
  // "fw.bin" passes; "", ".", ".." and anything with a slash, such as "a/b", do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int InterlockAPILEGACY::Interlock_Res_Update(const unsigned char* frame, int total, int sock) {
  const std::vector<uint8_t> body = BodyOf(frame, total);
  std::string name;
  const bool named = TextAt(body, 0, kUpdateNameSize, &name) && PlainFileName(name);
  // The size follows the name field; the file's bytes start at kUpdateHeaderSize.
  const uint32_t size = Be32At(body, kUpdateNameSize);
  const size_t carried = body.size() > kUpdateHeaderSize ? body.size() - kUpdateHeaderSize : 0;
  DeviceDebug::Print(DeviceDebug::White, "pPacket->body->File_path : [%s]\n%s\n", name.c_str(), "");
  DeviceDebug::Print(DeviceDebug::White, "pPacket->body->File_size : [%u]\n%s\n", size, "");
  bool updated = false;
  if (!named || size > carried) {
    // A path instead of a name, or a size the request does not carry:
    // nothing is written.
    DeviceDebug::Print(DeviceDebug::Red, "update refused: %s%s\n", named ? "size beyond the request" : "not a plain file name", "");
  } else {
    // The named file is written under /tmp below the path root, truncated first.
    std::ofstream out(PathRoot::Resolve("/tmp/" + name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body.data() + kUpdateHeaderSize), static_cast<std::streamsize>(size));
    out.close();
    if (out) {
      SysUpdate updater;
      Neighbours& neighbours = Neighbours::Get();
      // The update runs only once the check accepts the file.
      updated = neighbours.SysUpdateCheckUpdateFile(updater, false) && neighbours.SysUpdateUpdateProcess(updater);
    }
  }
  // A reboot is asked for after every update request, including refused and failed ones.
  mRebootRequest.store(true);
  // Status word plus one zero byte.
  return Reply(frame, total, sock, Body().Be32(updated ? kOk : kUpdateFailed).U8(0).bytes());
}

int InterlockAPILEGACY::Interlock_Res_Log(const unsigned char* frame, int total, int sock) {
  // With no extractor set the request fails like a missing file.
  const bool written = mExtractLog && mExtractLog(kLogPath);
  return ReplyFile(frame, total, sock, written ? kOk : kStorageOrFileMissing, written ? kLogPath : "");
}

// --- Face IDs ----------------------------------------------------------------

namespace {

// A full list entry: u32 position (1-based), u32 and u16 of the store's
// record carried as they are, the 32-byte name field, the two features.
constexpr size_t kFaceNameField = 32;
// Names go through an 11-byte buffer, so at most 10 characters reach the 32-byte name field.
constexpr size_t kFaceNameChars = 10;
// 4138 bytes in all, so each feature block takes (4138 - 42) / 2 = 2048 bytes.
constexpr size_t kFullFaceEntry = 4 + 4 + kFaceNameField + 2 + 2 * _DataFaceID::kFeatureSize;
// Position and name field only.
constexpr size_t kShortFaceEntry = 4 + kFaceNameField;
static_assert(kFullFaceEntry == 4138 && kShortFaceEntry == 36, "face entries");
// The command data: a name field from body offset 8; an upload's count at
// 52 and its entries from 56.
constexpr size_t kFaceCommandData = 8;
constexpr size_t kUploadCount = 52;
constexpr size_t kUploadEntries = 56;

enum FaceCommand : uint32_t {
  kFaceAdd = 1,
  kFaceDelete = 2,
  kFaceRename = 3,
  kFaceUpload = 4,
  kFaceDownloadFull = 5,
  kFaceSave = 6,
  kFaceDownloadShort = 7,
};

// Short entries stop after the name; full ones add the type word before the name and the index and
// both features after it.
void PutFaceEntry(Body* out, int position, const _DataFaceID& face, bool full) {
  char name[kFaceNameChars + 1] = {};
  CopyField(name, sizeof(name), face.name, sizeof(face.name));
  out->Be32(static_cast<uint32_t>(position));
  if (full) out->Be32(face.type);
  out->Field(name, kFaceNameField);
  if (!full) return;
  out->Be16(face.index);
  out->Bytes(face.feature1, sizeof(face.feature1)).Bytes(face.feature2, sizeof(face.feature2));
}

_DataFaceID FaceFromEntry(const uint8_t* entry) {
  _DataFaceID face = {};
  face.type = static_cast<uint16_t>(bytecodec::GetBe32(entry + 4));
  // The entry's 32-byte name field is cut to 10 characters in the face record.
  CopyField(face.name, kFaceNameChars + 1, reinterpret_cast<const char*>(entry + 8), kFaceNameField);
  face.index = bytecodec::GetBe16(entry + 8 + kFaceNameField);
  const uint8_t* features = entry + 8 + kFaceNameField + 2;
  std::memcpy(face.feature1, features, sizeof(face.feature1));
  std::memcpy(face.feature2, features + sizeof(face.feature1), sizeof(face.feature2));
  return face;
}

}  // namespace

// Positions from 1 to the store's size are asked for; failed ones are skipped and the rest
// renumbered from 1, so gaps close. Three faces in full form make 4 + 3 * 4138 = 12418 bytes.
std::vector<uint8_t> InterlockAPILEGACY::FaceList(bool full) {
  FaceIDManager* faces = FaceIDManager::Instance();
  std::vector<_DataFaceID> list;
  const int count = faces->GetFaceIDSize();
  for (int position = 1; position <= count; ++position) {
    _DataFaceID face;
    if (faces->GetFaceID(position, face)) list.push_back(face);
  }
  if (list.empty()) DeviceDebug::Print(DeviceDebug::White, "Not list%s\n", "");
  Body out;
  out.Be32(static_cast<uint32_t>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) PutFaceEntry(&out, static_cast<int>(i + 1), list[i], full);
  return out.bytes();
}

uint32_t InterlockAPILEGACY::UploadFaces(const std::vector<uint8_t>& body) {
  const uint32_t count = Be32At(body, kUploadCount);
  // Only whole entries after offset 56 count: a body of 56 + 2 * 4138 bytes carries 2, so a count
  // of 3 is refused.
  const size_t carried = body.size() > kUploadEntries ? (body.size() - kUploadEntries) / kFullFaceEntry : 0;
  if (count > static_cast<uint32_t>(FaceIDManager::kMaxFaces) || count > carried) {
    // Checked before the store is emptied: a false count loses nothing.
    DeviceDebug::Print(DeviceDebug::Red, "face upload of %u entries refused (%zu carried)%s\n", count, carried, "");
    return kFaceCommandRefused;
  }
  FaceIDManager* faces = FaceIDManager::Instance();
  faces->DeleteFaceID(0);
  // Entries are added in upload order; the result of each add is not checked.
  for (uint32_t i = 0; i < count; ++i) faces->AddFaceID(FaceFromEntry(body.data() + kUploadEntries + i * kFullFaceEntry));
  return kOk;
}

int InterlockAPILEGACY::Interlock_Res_CMD_FaceID(const unsigned char* frame, int total, int sock) {
  const std::vector<uint8_t> body = BodyOf(frame, total);
  const uint32_t command = Be32At(body, 0);
  const uint32_t index = Be32At(body, 4);
  char name[kFaceNameField + 1] = {};
  // The name field is copied from offset 8, at most 32 bytes, and the 33-byte buffer keeps it
  // terminated even when the body ends early.
  if (body.size() > kFaceCommandData) {
    CopyField(name, sizeof(name), reinterpret_cast<const char*>(body.data() + kFaceCommandData),
              std::min(kFaceNameField, body.size() - kFaceCommandData));
  }
  FaceIDManager* faces = FaceIDManager::Instance();
  uint32_t status = kOk;
  std::vector<uint8_t> data;
  switch (command) {
    case kFaceAdd:
      status = CaptureFace(name, &data) ? kOk : kFaceCaptureFailed;
      // A failed capture sends no picture bytes.
      if (status != kOk) data.clear();
      break;
    case kFaceDelete:
      // An index beyond the store's range is capped at kMaxFaces + 1 so it still fits an int.
      faces->DeleteFaceID(static_cast<int>(std::min<uint32_t>(index, FaceIDManager::kMaxFaces + 1)));
      break;
    case kFaceRename: {
      const int position = static_cast<int>(std::min<uint32_t>(index, FaceIDManager::kMaxFaces + 1));
      // Rename takes the position less one, where delete takes it as given.
      const bool renamed = faces->RenameFaceID(position - 1, name);
      DeviceDebug::Print(DeviceDebug::White, "i %d name %s res %d \n", position, name, renamed ? 1 : 0);
      break;
    }
    case kFaceUpload:
      status = UploadFaces(body);
      break;
    case kFaceDownloadFull:
    case kFaceDownloadShort:
      data = FaceList(command == kFaceDownloadFull);
      break;
    case kFaceSave:
      faces->WriteNewFaceID2Flash();
      break;
    // An unknown command still gets the full command record, with status kFaceCommandRefused and
    // no data.
    default:
      DeviceDebug::Print(DeviceDebug::White, "No Support Face command %u %u \n", command, index);
      status = kFaceCommandRefused;
      break;
  }
  // The 24-byte command record (status, command, index, two reserved
  // words, the data size), then the data.
  Body reply;
  // The command and index are echoed as received; the last word is the byte count of the data that
  // follows.
  reply.Be32(status).Be32(command).Be32(index).Be32(0).Be32(0).Be32(static_cast<uint32_t>(data.size()));
  reply.Bytes(data.data(), data.size());
  const int sent = Reply(frame, total, sock, reply.bytes());
  // The captured picture is sent once.
  if (command == kFaceAdd) std::remove(PathRoot::Resolve(kCapturePath).c_str());
  return sent;
}

bool InterlockAPILEGACY::CaptureFace(const char* name, std::vector<uint8_t>* jpeg) {
  // Without the service thread or the capture watch nothing changes mode and the capture fails.
  ServiceFactory* factory = ServiceFactory::Peek();
  RService* service = factory != nullptr ? factory->PeekService() : nullptr;
  DataManager* capture = DataManager::Peek();
  if (service == nullptr || capture == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "face capture: no service thread or capture watch%s\n", "");
    return false;
  }
  char faceName[RService::kFaceNameSize + 1] = {};
  CopyText(faceName, sizeof(faceName), name);
  // Capture mode, the operation mode and the face's name are set before the result is waited for.
  service->SetCaptureModeFromApp(true);
  service->RequestDSMOperationMode(DSM_OPERATION_FACEID_CAPTURE);
  service->SetFaceName(faceName);
  bool captured = false;
  // Only a result that reports 1 leads to saving the picture.
  if (capture->WaitCaptureResult(false) && capture->GetCaptureResultOn() == 1) {
    const std::string path = PathRoot::Resolve(kCapturePath);
    if (SaveImageManager* saver = SaveImageManager::Peek()) {
      // The save flag is forced on for this one save, then put back as it was.
      const bool saving = saver->GetSaveFlag();
      saver->SetSaveFlag(true);
      saver->saveAlgJPEG(kCapturePath);
      saver->SetSaveFlag(saving);
    }
    usleep(kCaptureFilePause);
    std::ifstream in(path, std::ios::binary);
    // The whole file is read; a missing or empty file counts as no capture.
    jpeg->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    captured = !jpeg->empty();
  }
  // On every path after the mode change the service goes back to detection and the capture result
  // is cleared.
  service->RequestDSMOperationMode(DSM_OPERATION_DETECT);
  capture->SetCaptureResultOn(0);
  return captured;
}

// The pointer must hold a full record of InterlockConfRecord::kSize bytes; only null is refused.
int InterlockAPILEGACY::DisplayConf(const void* record) {
  if (record == nullptr) return -1;
  InterlockConfRecord::Bytes bytes;
  std::memcpy(bytes.data(), record, bytes.size());
  DeviceDebug::Print(DeviceDebug::White, "===== CONFIG =====\n%s\n", "");
  for (const std::string& line : InterlockConfRecord::Lines(bytes)) {
    DeviceDebug::Print(DeviceDebug::White, "%s%s\n", line.c_str(), "");
  }
  DeviceDebug::Print(DeviceDebug::White, "===== CONFIG DONE =====\n%s\n", "");
  return 0;
}

// --- Configuration record ----------------------------------------------------

void InterlockAPILEGACY::ReadConfig() {
  const time_t now = std::time(nullptr);
  std::tm local = {};
  // The record carries the current local time along with the settings.
  localtime_r(&now, &local);
  InterlockConfRecord::Read(*ConfigManager::Instance()->GetCalibConf(), local, &mRecord);
}

bool InterlockAPILEGACY::WriteConfig(const std::vector<uint8_t>& record) {
  // Only a record of exactly kSize bytes is taken; mRecord stays as it was on refusal.
  if (record.size() != InterlockConfRecord::kSize) {
    DeviceDebug::Print(DeviceDebug::Red, "[%s %d - ERR] configuration record of %zu bytes refused%s\n", "WriteConfig",
                       __LINE__, record.size(), "");
    return false;
  }
  InterlockConfRecord::Bytes bytes;
  std::copy(record.begin(), record.end(), bytes.begin());
  // The first field outside its range refuses the whole record and is named in the log.
  if (const InterlockConfRecord::Field* field = InterlockConfRecord::FirstOutOfRange(bytes)) {
    DeviceDebug::Print(DeviceDebug::Red, "[%s %d - ERR] configuration field %s out of range%s\n", "WriteConfig",
                       __LINE__, field->label, "");
    return false;
  }
  mRecord = bytes;
  DisplayConf(mRecord.data());
  return true;
}

bool InterlockAPILEGACY::ConfDone() {
  ConfigManager* config = ConfigManager::Instance();
  calib_conf* live = config->GetCalibConf();
  // The snapshot serves both the rollback and the timezone comparison.
  const calib_conf before = *live;
  InterlockConfRecord::Write(mRecord, live);
  // The timezone fields are compared within their fixed size, so a field without a NUL is still
  // bounded.
  const bool zoneChanged = std::strncmp(before.Timezone, live->Timezone, sizeof(live->Timezone)) != 0;
  if (!config->WriteConfiguration(false)) {
    // Nothing half-stored: the live settings go back to what is on flash.
    *live = before;
    DeviceDebug::Print(DeviceDebug::Red, "[%s %d - ERR] configuration not saved%s\n", "ConfDone", __LINE__, "");
    return false;
  }
  if (zoneChanged) {
    // One byte more than the field so the copies can be printed as terminated text.
    char from[sizeof(before.Timezone) + 1];
    char to[sizeof(live->Timezone) + 1];
    CopyField(from, sizeof(from), before.Timezone, sizeof(before.Timezone));
    CopyField(to, sizeof(to), live->Timezone, sizeof(live->Timezone));
    DeviceDebug::Print(DeviceDebug::White, "TZ Change %s %s\n", from, to);
    // The timezone is applied only once the new settings are on flash and the zone changed.
    SetTimezone();
  }
  return true;
}

void InterlockAPILEGACY::SetManualTime(const InterlockConfRecord::ManualTime& time) {
  // An invalid time changes nothing.
  if (!time.Valid()) return;
  const time_t now = std::time(nullptr);
  std::tm current = {};
  localtime_r(&now, &current);
  std::tm local = {};
  local.tm_year = time.year - 1900;
  local.tm_mon = time.month - 1;
  local.tm_mday = time.day;
  local.tm_hour = time.hour;
  local.tm_min = time.minute;
  // The present daylight-saving state goes to mktime, so the time is read as local time under
  // today's rule.
  local.tm_isdst = current.tm_isdst;
  const std::tm asked = local;
  const time_t when = mktime(&local);
  DeviceDebug::Print(DeviceDebug::White, "[%ld] %s time set : %d-%d-%d %d:%d:%d%s\n", static_cast<long>(when),
                     "Write_Conf", time.year, time.month, time.day, time.hour, time.minute, 0, "");
  // mktime folds 31 February or hour 25 into another date: no time to set.
  if (when <= 0 || local.tm_mon != asked.tm_mon || local.tm_mday != asked.tm_mday || local.tm_hour != asked.tm_hour ||
      local.tm_min != asked.tm_min) {
    DeviceDebug::Print(DeviceDebug::Red, "[%s %d - ERR] no such time%s\n", "Write_Conf", __LINE__, "");
    return;
  }
  std::tm utc = {};
  // The clocks are set from UTC, converted from the checked local time.
  gmtime_r(&when, &utc);
  // The system clock, then the real-time clock ("hwclock -wu").
  SetClockFromUtc(utc);
}

// --- Actions -----------------------------------------------------------------

void InterlockAPILEGACY::SetRecordStopped(bool stopped) {
  std::lock_guard<std::mutex> hold(mLock);
  mRecordStopped = stopped;
  // The board's client flag mirrors the stopped state, under the same lock.
  Board()->LegacyClientActive.store(stopped);
}

bool InterlockAPILEGACY::RecordStopped() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mRecordStopped;
}

void InterlockAPILEGACY::SetDoRecord(bool start) {
  Neighbours& neighbours = Neighbours::Get();
  // With the companion camera connected the matching companion message follows the recorder's own.
  const bool companion = Board()->GetZUNAConnect();
  if (start) {
    neighbours.RecordManagerSend(RECORD_MSG_START, nullptr, nullptr, nullptr, nullptr);
    if (companion) neighbours.RecordManagerSend(RECORD_MSG_COMPANION_START, nullptr, nullptr, nullptr, nullptr);
  } else {
    neighbours.RecordManagerSend(RECORD_MSG_HOLD, nullptr, nullptr, nullptr, nullptr);
    if (companion) neighbours.RecordManagerSend(RECORD_MSG_COMPANION_STOP, nullptr, nullptr, nullptr, nullptr);
  }
  // Stopped is the opposite of the request: starting clears it, holding sets it.
  SetRecordStopped(!start);
}

void InterlockAPILEGACY::LegacyReboot() {
  // Snapshots are stopped, a second passes and buffers are flushed before the reboot is asked for.
  if (SaveImageManager* snapshots = SaveImageManager::Peek()) snapshots->SetSaveFlag(false);
  sleep(1);
  sync();
  mActions->RequestReboot();
}

std::string InterlockAPILEGACY::SoundPathFor(int n, const std::string& lang) {
  struct Group {
    int first;
    int file;
  };
  // Each group covers four numbers from its first: +0 plays its file plain, +1 the next file
  // plain, +2 its file in the language form, +3 the Hindi form only with "en/". E.g. 1002 gives
  // file 1021 plain.
  static constexpr Group kGroups[] = {{1, 1000}, {1001, 1020}, {2001, 1030}, {3001, 2010}, {4001, 2000}, {5001, 2020}};
  using Form = DataManager::SoundForm;
  for (const Group& group : kGroups) {
    // In 64 bits: the number comes from the request as any u32.
    switch (static_cast<long long>(n) - group.first) {
      case 0:
        return DataManager::WarnSoundPath(group.file, Form::kPlain, lang);
      case 1:
        return DataManager::WarnSoundPath(group.file + 1, Form::kPlain, lang);
      case 2:
        return DataManager::WarnSoundPath(group.file, Form::kLanguage, lang);
      case 3:
        return lang == "en/" ? DataManager::WarnSoundPath(group.file, Form::kHindi, lang) : std::string();
      default:
        break;
    }
  }
  // 997 becomes "0997.wav" in the warning folder.
  if (n == 997 || n == 998) {
    char name[16];
    std::snprintf(name, sizeof(name), "%04d.wav", n);
    return std::string(kWarnSoundFolder) + name;
  }
  // These two numbers have sounds only for "ru/"; other languages get no path.
  if (n == 3000 || n == 3010) return lang == "ru/" ? DataManager::WarnSoundPath(n, Form::kLanguage, lang) : std::string();
  if (n == 9060 || n == 9061) return DataManager::WarnSoundPath(n, Form::kPlain, lang);
  return std::string();
}

bool InterlockAPILEGACY::InterlockPlaySound(int n) {
  const std::string path = SoundPathFor(n, ConfigManager::Instance()->GetLangSoundPath());
  // No path for the number: nothing plays and the result is false.
  if (path.empty()) return false;
  return mActions->PlaySound(path, kSoundVolume);
}

bool InterlockAPILEGACY::ListedRecording(const std::string& name) {
  // A bare date_time name with a three-character extension is a slot file.
  static const std::regex kSlotName("^[0-9]{8}_[0-9]{6}\\.[a-zA-Z0-9]{3}$");
  // Names with "skip" and slot-style names (eight digits, underscore, six digits, a
  // three-character extension) are left out; all others are listed.
  if (name == "." || name == "..") return false;
  if (name.find("skip") != std::string::npos) return false;
  return !std::regex_match(name, kSlotName);
}

std::string InterlockAPILEGACY::RecordListJson(const std::string& cardRoot) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const char* folder : kRecordFolders) {
    // Each folder is resolved below the path root; one that cannot be read is left out of the list
    // entirely.
    const std::string dir = PathRoot::Resolve(cardRoot + "/" + folder);
    dirent** entries = nullptr;
    const int count = scandir(dir.c_str(), &entries, nullptr, alphasort);
    if (count < 0) continue;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
      const std::string name = entries[i]->d_name;
      // Each entry is freed as it is read, and the array after the loop.
      std::free(entries[i]);
      if (!ListedRecording(name)) continue;
      // YYYYMMDD and the hhmmss after the underscore, as far as present.
      std::string time = name.substr(0, 8);
      if (name.size() > 9) time += name.substr(9, 6);
      nlohmann::ordered_json file;
      // Ids count only the files listed, from 1, in alphabetical order.
      file["id"] = files.size() + 1;
      file["filename"] = name;
      file["time"] = time;
      files.push_back(std::move(file));
    }
    std::free(entries);
    nlohmann::ordered_json entry;
    entry["dir"] = folder;
    entry["filelist"] = std::move(files);
    list.push_back(std::move(entry));
  }
  // A JSON array of {"dir", "filelist"} objects in kRecordFolders order; each file has "id",
  // "filename" and "time".
  return list.dump();
}

bool InterlockAPILEGACY::MakeRespList(const char* path) {
  const std::string text = RecordListJson(kCardRoot);
  std::ofstream out(PathRoot::Resolve(path), std::ios::trunc);
  out << text;
  out.close();
  // Success means the stream stayed good through the write and the close.
  return static_cast<bool>(out);
}

std::string InterlockAPILEGACY::CardFileFor(const std::string& relative) {
  // Empty and absolute paths are refused outright.
  if (relative.empty() || relative[0] == '/') return std::string();
  const std::string device = std::string(kCardRoot) + "/" + relative;
  // Both paths are resolved with links and dots followed; realpath gives null for a missing path,
  // which leaves `inside` false.
  char* card = realpath(PathRoot::Resolve(kCardRoot).c_str(), nullptr);
  char* file = realpath(PathRoot::Resolve(device).c_str(), nullptr);
  bool inside = false;
  if (card != nullptr && file != nullptr) {
    const std::string cardPath = card;
    const std::string filePath = file;
    struct stat st {};
    // The file must lie strictly below the card's root, with a slash right after the root so a
    // sibling folder sharing its prefix does not pass, and be a regular file.
    inside = filePath.size() > cardPath.size() + 1 && filePath.compare(0, cardPath.size(), cardPath) == 0 &&
             filePath[cardPath.size()] == '/' && stat(file, &st) == 0 && S_ISREG(st.st_mode);
  }
  std::free(card);
  std::free(file);
  // ".." never names a recording, even where it resolves inside the card.
  const bool climbs = relative == ".." || relative.compare(0, 3, "../") == 0 ||
                      relative.find("/../") != std::string::npos ||
                      (relative.size() >= 3 && relative.compare(relative.size() - 3, 3, "/..") == 0);
  // The answer is the card-root path as requested, not the resolved one, or empty when refused.
  return inside && !climbs ? device : std::string();
}
