/*
 * Drives a serial link to a micro-controller: Open configures the port, PutPacket drains waiting
 * bytes through the assembler into OnPacket, and ProcessMicom, called repeatedly, walks five
 * handshake requests before settling into periodic power-information requests. OnPacket stores
 * answers in fields that StepDone reads to advance the handshake, and passes power and
 * firmware-update frames to MicomPower and MicomFirmwareTransfer. Both helpers call back through
 * the protected action and link interfaces this class implements, so their writes share the same
 * port. mRequestMs serves the handshake and the steady state alike as the time of the pending
 * request, 0 meaning none.
 */
#include "fompkg/micom.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "fompkg/mpkg.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/fd_io.h"
#include "platform/path_root.h"

namespace fompkg {

constexpr char Micom::kPort[];

namespace {

// Offset of the first payload byte within a frame; OnPacket's p[i] index from here.
constexpr size_t kPayload = micom_packet::kPayloadAt;

// One step of the handshake: its request and what is logged when it times
// out.
struct HandshakeStep {
  uint8_t command;
  const char* timeout;
};

// mState indexes this table, so its order must match StepDone's cases 0 to 4, or a step would wait
// on the wrong answer.
constexpr HandshakeStep kSteps[] = {
    {Micom::kCmdVersion, "%s:%s:%d: CMD_REQ_VERSION TIMEOUT\n\n"},
    {Micom::kCmdSerial, "%s:%s:%d: CMD_REQ_SERIAL timeout\n\n"},
    {Micom::kCmdTime, "%s:%s:%d: CMD_REQ_TIME timeout\n\n"},
    {Micom::kCmdProduct, "%s:%s:%d: CMD_MICOM_PRODUCT timeout\n\n"},
    {Micom::kCmdSuperCap, "%s:%s:%d: CMD_REQ_SUPERCAP timeout\n\n"},
};
// Five steps make states 0 to 4; after state 4 the handshake jumps to kSteadyState (6), so state 5
// only appears as an invalid value.
constexpr int kHandshakeSteps = static_cast<int>(sizeof(kSteps) / sizeof(kSteps[0]));

}  // namespace

// Both helpers keep references to the clock and to this object, so they never outlive it.
Micom::Micom(const Clock& clock, MicomService& service)
    : mClock(clock), mService(service), mPower(clock, *this), mTransfer(clock, *this) {}

Micom::~Micom() = default;

// Milliseconds of the clock's steady time; only differences are used, as the base of every timeout
// here.
int64_t Micom::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(mClock.SteadyNow().time_since_epoch()).count();
}

// On failure mPort is left as it was, and the new descriptor is closed by UniqueFd on return.
int Micom::Open(const char* path) {
  const std::string device = PathRoot::Resolve(path);
  // O_NONBLOCK lets PutPacket's read loop end once no bytes wait, and O_NOCTTY keeps the line from
  // becoming a controlling terminal.
  UniqueFd fd(::open(device.c_str(), O_RDWR | O_NONBLOCK | O_SYNC | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // errno is saved before printf, which may change it.
    const int error = errno;
    std::printf("%s:%s:%d: Open Error\n", "device_micom", "Open", 64);
    return -error;
  }
  // The zeroed termios gives raw mode: no echo, no canonical line handling, no output processing.
  termios tio{};
  tio.c_iflag = IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = B921600 | CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  // Drops bytes received before configuration, so the assembler starts on fresh data.
  tcflush(fd.get(), TCIFLUSH);
  if (tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
    const int error = errno;
    std::printf("%s:%s:%d: tcsetattr err\n", "device_micom", "Open", 84);
    return -error;
  }
  DeviceDebug::Print(DeviceDebug::Default, "MICOM B921600 [%s]%s\n", path, "");
  // Moving in replaces and closes any previously open port.
  mPort = std::move(fd);
  return mPort.get();
}

bool Micom::Write(const uint8_t* bytes, size_t size) { return mPort.valid() && WriteFully(mPort.get(), bytes, size); }

// The result is only the write's; ProcessMicom ignores it, so a failed send shows up later as a
// timeout.
bool Micom::SendCommand(uint8_t command, uint16_t value) {
  if (command == kCmdShutdown || command == kCmdReboot || command == kCmdTransferReboot) {
    DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: ap to mcu cmd[0x%x]\n", "FOMicom", "SendCommand", 1585,
                       command);
  }
  const micom_packet::CommandFrame frame = micom_packet::Command(command, value);
  return Write(frame.data(), frame.size());
}

bool Micom::SendTime() {
  // Wall time, not steady time, converted to UTC with the reentrant gmtime_r.
  const std::time_t now = std::chrono::system_clock::to_time_t(mClock.WallNow());
  std::tm utc{};
  gmtime_r(&now, &utc);
  const micom_packet::TimeFrame frame = micom_packet::Time(utc);
  return Write(frame.data(), frame.size());
}

void Micom::SetSleepVoltage() { mPower.SetSleepVoltage(); }

void Micom::PowerOff() { mService.PowerOff(); }

void Micom::UpdateStatus(int status) { mpkgMicomSetUpdateStatus(status); }

// Setting the product type to 2 also satisfies handshake step 3's nonzero test; 0 when the
// transfer begins, -1 when the check fails.
int Micom::Update() {
  mMcuType = 2;
  return mTransfer.Update(mVersion, mFirmwarePosition) ? 0 : -1;
}

void Micom::PublishPower(unsigned millivolts, bool ignitionOn) { mpkgMicomSetPowerInfo(millivolts, ignitionOn); }

// Reads until read returns 0 or -1 (no data left or an error); each frame is dispatched as soon as
// its last byte arrives, so handlers run in arrival order.
void Micom::PutPacket() {
  uint8_t bytes[micom_packet::kBufferSize];
  for (;;) {
    const ssize_t count = ::read(mPort.get(), bytes, sizeof(bytes));
    if (count <= 0) return;
    for (ssize_t i = 0; i < count; ++i) {
      if (mAssembler.Add(bytes[i])) OnPacket(mAssembler.frame(), mAssembler.frameSize());
    }
  }
}

void Micom::OnVersion(const uint8_t* p) {
  // Big-endian version word: bytes 0x01 0x05 give 0x0105, which Newer reads as major 1, minor 5;
  // any value completes step 0.
  mVersion = (p[0] << 8) | p[1];
  mFirmwarePosition = p[2];
  const char* line = "=====================================%s\n";
  DeviceDebug::Print(DeviceDebug::Default, line, "");
  DeviceDebug::Print(DeviceDebug::Default, " MICOM Recv PACKET\t\t\t\t\t %s\n", "");
  DeviceDebug::Print(DeviceDebug::Default, "=  type = TYPE RESPONSE VERSION\t\t=%s\n", "");
  DeviceDebug::Print(DeviceDebug::Default, "=  version = %X\t\t\t\t\t\t=%s\n", mVersion, "");
  DeviceDebug::Print(DeviceDebug::Default, "=  fw_pos = %d\t\t\t\t\t\t=%s\n", mFirmwarePosition, "");
  DeviceDebug::Print(DeviceDebug::Default, line, "");
  mpkgMicomSetVersion(p[0], p[1]);
}

void Micom::OnProduct(const uint8_t* p) {
  // A zero type leaves step 3 undone, so it times out and retries.
  mMcuType = p[0];
  DeviceDebug::Print(DeviceDebug::Default, "==========================\n%s\n", "");
  DeviceDebug::Print(DeviceDebug::Default, "MCU TYPE %d\n%s\n", mMcuType, "");
  DeviceDebug::Print(DeviceDebug::Default, "==========================\n%s\n", "");
}

void Micom::OnPacket(const uint8_t* frame, size_t /*size*/) {
  // The assembler handed on only frames with at least their type's payload.
  const uint8_t* p = frame + kPayload;
  // frame[1] holds the frame type.
  switch (frame[1]) {
    case 'Q':
      mTransfer.OnReady();
      break;
    case 'R':
      mTransfer.OnResult(p[1] != 0);
      break;
    case 'X':
      mTransfer.OnAck(p[0], p[1]);
      break;
    case 'S':
      OnVersion(p);
      break;
    case 'T':
      // The second argument is little-endian: p[1] 0x10 and p[2] 0x30 give 0x3010.
      mPower.OnPowerInfo(p[0], static_cast<uint16_t>(p[1] | (p[2] << 8)), p[3], p[4]);
      break;
    case 'W':
      mTimeAcknowledged = true;
      break;
    case 'Z':
      // Any answer completes step 4, since a byte is never negative.
      mSuperCap = p[0];
      if (SharedData* board = SharedManager::Board()) board->SetSuperCapVolt(p[0]);
      break;
    case '[':
      mSerialAcknowledged = true;
      break;
    case '\\':
      // Message 2050 to the looper threads named "SProxy" (none in this
      // system).
      if (android::sp<LThread> proxy = LThread::getLThreadObject(android::String16("SProxy"))) {
        LThread::PostMessage(proxy.get(), 2050, 0);
      }
      break;
    case ']':
      OnProduct(p);
      break;
    default:  // 'V', 'Y' and others: not used here
      break;
  }
}

// Each case checks the answer field filled by the matching kSteps request.
bool Micom::StepDone(int state) const {
  switch (state) {
    case 0:
      return mVersion >= 0;
    case 1:
      return mSerialAcknowledged;
    case 2:
      return mTimeAcknowledged;
    case 3:
      return mMcuType != 0;
    case 4:
      // Outside factory mode this step counts as done at once, so the super-capacitor request is
      // never sent.
      return getFactoryMode() != android::vexar::FACTORY_MODE_ON || mSuperCap >= 0;
    default:
      return true;
  }
}

// Each call takes at most one action. Example: send the version request at t; calls before t+500
// return; at t+500, 1000, 1500 and 2000 it logs and resends; at t+2500 mRetries reaches 5 and the
// next step begins, after five sends in all.
void Micom::ProcessMicom() {
  const int64_t now = NowMs();
  if (mState >= 0 && mState < kHandshakeSteps) {
    if (StepDone(mState)) {
      // The step after the super-capacitor is the steady state.
      mState = mState + 1 < kHandshakeSteps ? mState + 1 : kSteadyState;
      // Cleared so the next step sends its request on the next call.
      mRetries = 0;
      mRequestMs = 0;
      return;
    }
    if (mRequestMs == 0) {
      SendCommand(kSteps[mState].command, 0);
      mRequestMs = now;
      return;
    }
    // Still inside the 500 ms answer window.
    if (now - mRequestMs < kAnswerWaitMs) return;
    DeviceDebug::Print(DeviceDebug::Default, kSteps[mState].timeout, "FOMicom", "ProcessMicom", __LINE__);
    if (++mRetries >= kHandshakeTries) {
      mState = mState + 1 < kHandshakeSteps ? mState + 1 : kSteadyState;
      mRetries = 0;
      mRequestMs = 0;
      return;
    }
    // The next try at once: tries stay 500 ms apart.
    SendCommand(kSteps[mState].command, 0);
    mRequestMs = now;
    return;
  }
  // An out-of-range state is logged once and forced to the steady state.
  if (mState != kSteadyState) {
    DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: invalid state %d\n\n", "FOMicom", "ProcessMicom", __LINE__,
                       mState);
    mState = kSteadyState;
    return;
  }
  // Checked on every steady pass, so this repeats until MicomPower's sleep voltage reaches 20 or
  // the supply drops to 20 or less.
  if (mPower.supplyVoltage() > 20.0f && mPower.sleepVoltage() < 20.0f) SetSleepVoltage();
  // mRequestMs is 0 when leaving the handshake, so the first power request goes at once, then
  // every 2000 ms whether or not answers arrive.
  if (mRequestMs == 0 || now - mRequestMs >= kPowerInfoPeriodMs) {
    SendCommand(kCmdPowerInfo, 0);
    mRequestMs = now;
  }
}

// Samples are cleared, then the image file and port closed, and only then exit requested.
void Micom::OnDestroy() {
  mPower.ForgetSamples();
  mTransfer.Close();
  ClosePort();
  requestExit();
}

}  // namespace fompkg
