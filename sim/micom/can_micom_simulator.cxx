/*
 * Stands in for the vehicle's microcontroller on two links. A serial line (mLine) carries the
 * device's framed commands and firmware blocks, and a CAN interface (mBus) carries the vehicle
 * plan's signals out and the device's status frames in. Run drives everything: it joins the bus
 * when due, sends frames on their periods, then polls both links and passes the data to ReadLine
 * and ReadBus. ReadLine buffers serial bytes, and TakeFrame cuts them into frames for OnCommand,
 * the firmware path (OnBlock, OnFinish) or the log. Every reply goes out through SendU, and mTime
 * maps steady time to plan seconds for the CAN stream and power replies.
 */
#include "sim/micom/can_micom_simulator.h"

#include <linux/can.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "fompkg/micom_packet.h"

namespace {

using std::chrono::milliseconds;
namespace packet = fompkg::micom_packet;

// The speed frame goes out every 20 ms. Every identifier, the speed's included, goes out every 100
// ms.
constexpr milliseconds kSpeedPeriod{20};
constexpr milliseconds kSignalPeriod{100};
// Between failed attempts to join the bus, Run waits this long before trying again.
constexpr milliseconds kJoinPeriod{200};
constexpr std::chrono::seconds kRateWindow{1};
// Unparsed serial input beyond this many bytes is dropped, which bounds the buffer when the line
// carries noise.
constexpr size_t kMaxPending = 8192;
constexpr int kMaxWPayload = 16;  // the longest 'W' frame the device sends has 6
constexpr int kAccepted = 5;
constexpr int kRefused = 6;
// A new per-second count of status frames is logged only when it differs by at least this much
// from the last logged count.
constexpr int kRateChange = 3;  // pairs a second that make a new rate worth a note

// The device's commands ('W' 'V' '3' command value-high value-low '_').
enum Command : uint8_t {
  kVersion = 0,
  kUpdateFailed = 1,
  kSleepVoltage = 3,
  kPowerInfo = 4,
  kShutdown = 5,
  kReboot = 6,
  kTime = 8,
  kSuperCap = 9,
  kSerial = 10,
  kCommand11 = 11,
  kTransferReboot = 13,
  kProduct = 14,
};

// What a command the device sent asks for.
std::string CommandMeaning(uint8_t command, uint16_t value) {
  switch (command) {
    case kVersion: return "version request";
    case kUpdateFailed: return "update failed (" + std::to_string(value) + ")";
    case kSleepVoltage: return "sleep voltage " + std::to_string(value) + " mV";
    case kPowerInfo: return "power-information request";
    case kShutdown: return "shutdown (" + std::to_string(value) + ")";
    case kReboot: return "reboot (" + std::to_string(value) + ")";
    case kTime: return "time request";
    case kSuperCap: return "super-capacitor request";
    case kSerial: return "serial request";
    case kCommand11: return "command 11";
    case kTransferReboot: return "reboot during a firmware transfer";
    case kProduct: return "product request";
    default: return "command " + std::to_string(command) + " (" + std::to_string(value) + ")";
  }
}

// Steady-clock seconds as a double, used for the log's timestamps.
double Monotonic(std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

}  // namespace

// mIdentifiers and mSpeedId read mEncoder, so they rely on members being initialised in
// declaration order with mEncoder declared first.
CanMicomSimulator::CanMicomSimulator(const VehiclePlan& plan, const Options& options, FILE* log)
    : mPlan(plan),
      mOptions(options),
      mLog(log),
      mEncoder(plan.layout()),
      mIdentifiers(mEncoder.Identifiers()),
      mSpeedId(mEncoder.SpeedId()),
      mStatus(plan.statusId1(), plan.statusId2()) {}

void CanMicomSimulator::Log(const std::string& text) {
  std::fprintf(mLog, "%.3f %s\n", Monotonic(std::chrono::steady_clock::now()), text.c_str());
  std::fflush(mLog);
}

void CanMicomSimulator::LogFrame(const char* direction, const uint8_t* frame, size_t size,
                                 const std::string& meaning) {
  std::string hex;
  char two[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof(two), "%02X ", frame[i]);
    hex += two;
  }
  Log(std::string(direction) + " " + hex + meaning);
}

void CanMicomSimulator::SendU(uint8_t type, const std::vector<uint8_t>& payload, const std::string& meaning) {
  std::vector<uint8_t> frame = packet::FromMicom(type, payload.data(), payload.size());
  // With badChecksum, the byte before the trailer is raised by one (wrapping at 255), so the frame
  // goes out altered.
  if (mOptions.badChecksum) ++frame[frame.size() - 2];
  // In silent mode the frame is still built and logged but never written to the line.
  LogFrame(mOptions.silent ? "(silent, not sent)" : "to kora7", frame.data(), frame.size(), meaning);
  if (!mOptions.silent) mLine.Write(frame.data(), frame.size());
}

std::vector<uint8_t> CanMicomSimulator::PowerInformation(SteadyTime now) {
  const VehicleState state = mPlan.At(mTime.SecondsAt(now));
  // The device reads the measured millivolts + 0.8 V as the supply.
  const long measured = std::lround((state.voltage - 0.8) * 1000);
  const uint16_t raw = static_cast<uint16_t>(measured < 0 ? 0 : (measured > 0xFFFF ? 0xFFFF : measured));
  const std::string power = state.DescribePower();
  // The power description is logged only when it changes, not on every request.
  if (power != mPowerNoted) {
    mPowerNoted = power;
    Log("note power " + power);
  }
  return {static_cast<uint8_t>(state.ignition ? 1 : 0), static_cast<uint8_t>(raw & 0xFF),
          static_cast<uint8_t>(raw >> 8), static_cast<uint8_t>(state.source), static_cast<uint8_t>(state.mainPowerLost)};
}

void CanMicomSimulator::OnCommand(const uint8_t* frame, SteadyTime now) {
  // A 'V' frame has seven bytes: start, type, length, then the command byte, a big-endian 16-bit
  // value and the trailer.
  const uint8_t command = frame[3];
  const uint16_t value = static_cast<uint16_t>((frame[4] << 8) | frame[5]);
  LogFrame("from kora7", frame, 7, CommandMeaning(command, value));
  switch (command) {
    case kVersion:
      SendU('S',
            {static_cast<uint8_t>(mOptions.versionMajor), static_cast<uint8_t>(mOptions.versionMinor),
             static_cast<uint8_t>(mOptions.position)},
            "version " + std::to_string(mOptions.versionMajor) + "." + std::to_string(mOptions.versionMinor) +
                ", position " + std::to_string(mOptions.position));
      break;
    case kSerial:
      SendU('[', {}, "serial acknowledged");
      break;
    case kTime: {
      const std::time_t wall = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&wall, &utc);
      // tm_year counts from 1900, so subtracting 100 gives the two-digit year since 2000.
      SendU('W',
            {static_cast<uint8_t>(utc.tm_year - 100), static_cast<uint8_t>(utc.tm_mon + 1),
             static_cast<uint8_t>(utc.tm_mday), static_cast<uint8_t>(utc.tm_hour), static_cast<uint8_t>(utc.tm_min),
             static_cast<uint8_t>(utc.tm_sec)},
            "time");
      break;
    }
    case kProduct: {
      std::vector<uint8_t> product(10, 0);
      product[0] = static_cast<uint8_t>(mOptions.productType);
      SendU(']', product, "product type " + std::to_string(mOptions.productType));
      break;
    }
    case kSuperCap:
      SendU('Z', {static_cast<uint8_t>(mOptions.superCap)}, "super-capacitor " + std::to_string(mOptions.superCap));
      break;
    case kPowerInfo:
      if (!mLinkUp) {
        // The device asks for power information only once its handshake is
        // through.
        mLinkUp = true;
        Log("note link up (version " + std::to_string(mOptions.versionMajor) + "." +
            std::to_string(mOptions.versionMinor) + ")");
      }
      SendU('T', PowerInformation(now), "power information " + mPlan.At(mTime.SecondsAt(now)).DescribePower());
      break;
    default:
      break;  // logged only
  }
}

void CanMicomSimulator::Ack(int code, int block, const std::string& why) {
  // With noAcks the block is only logged, so the device gets no acknowledgement at all.
  if (mOptions.noAcks) {
    Log("block " + std::to_string(block) + " " + why + ", not acknowledged (no acks)");
    return;
  }
  SendU('X', {static_cast<uint8_t>(code), static_cast<uint8_t>(block)},
        "acknowledges block " + std::to_string(block) + " (" + why + ")");
}

void CanMicomSimulator::OnFinish() {
  // The transfer ends before any checks, so the next bytes are read as ordinary frames even when
  // the image is incomplete.
  mTransfer = false;
  if (!mFirmware.Complete()) {
    Log("firmware incomplete: " + std::to_string(mFirmware.received()) + " of " + std::to_string(mFirmware.pages()) +
        " blocks");
    SendU('R', {0, 0}, "update failed");
    return;
  }
  if (!mOptions.firmwarePath.empty()) {
    std::ofstream file(mOptions.firmwarePath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(mFirmware.image().data()),
               static_cast<std::streamsize>(mFirmware.image().size()));
  }
  const std::string version = mFirmware.Version();
  // A version found in the image replaces the reported one, so later version requests answer with
  // the new firmware's version.
  if (!version.empty()) std::sscanf(version.c_str(), "%d.%d", &mOptions.versionMajor, &mOptions.versionMinor);
  SendU('R', {0, 1}, "update done");
  Log("note firmware " + (version.empty() ? std::string("without a version") : version) + " received (" +
      std::to_string(mFirmware.pages()) + " blocks)");
}

void CanMicomSimulator::OnBlock(const uint8_t* block) {
  const FirmwareReceiver::Verdict verdict = mFirmware.Take(block);
  switch (verdict.kind) {
    case FirmwareReceiver::Kind::kHeader:
      Log("from kora7 firmware header, " + std::to_string(mFirmware.pages()) + " pages");
      Ack(kAccepted, 0, "header");
      break;
    case FirmwareReceiver::Kind::kData:
      Log("from kora7 firmware block " + std::to_string(verdict.block));
      // The deliberate wrong acknowledgement names the previous block, and it is sent at most once
      // per transfer: mWrongAckSent is reset only when a new update starts.
      if (verdict.block == mOptions.wrongAckBlock && !mWrongAckSent) {
        mWrongAckSent = true;
        Ack(kAccepted, verdict.block - 1, "the wrong block, on purpose");
      } else {
        Ack(kAccepted, verdict.block, "good");
      }
      break;
    case FirmwareReceiver::Kind::kFinish:
      Log("from kora7 firmware finish");
      OnFinish();
      break;
    case FirmwareReceiver::Kind::kBad:
      Log("from kora7 bad firmware block " + std::to_string(verdict.block) + ": " + verdict.why);
      // A refused block with a negative number is acknowledged as block 0, since the byte cannot
      // hold a negative value.
      Ack(kRefused, verdict.block < 0 ? 0 : verdict.block, "refused");
      break;
  }
}

// Returns how many bytes the buffer start used. Zero means a frame has begun but is not complete
// yet, and one means the byte is skipped to find the next frame start.
size_t CanMicomSimulator::TakeFrame(const uint8_t* b, size_t size, SteadyTime now) {
  // During a transfer, data and finish blocks have a fixed size and no framing, so they are
  // checked before the ordinary frame layout.
  if (mTransfer && (b[0] == FirmwareReceiver::kDataBlock || b[0] == FirmwareReceiver::kFinishBlock)) {
    if (size < FirmwareReceiver::kBlockSize) return 0;
    OnBlock(b);
    return FirmwareReceiver::kBlockSize;
  }
  if (b[0] != packet::kTo) return 1;  // not a frame start
  if (size < 3) return 0;
  // The length byte is offset by kLengthBase. The whole frame is start, type, length, n payload
  // bytes and the trailer, so n + 4 bytes.
  const int n = b[2] - packet::kLengthBase;
  if (n < 0 || n > kMaxWPayload) return 1;
  const size_t whole = static_cast<size_t>(n) + 4;
  if (size < whole) return 0;
  // A wrong trailer means this was not a real frame start, so only one byte is skipped and the
  // next start is searched for.
  if (b[whole - 1] != packet::kTrailer) return 1;
  if (b[1] == 'V' && n == 3) {
    OnCommand(b, now);
  } else if (b[1] == 'X' && n == 6) {
    char text[64];
    std::snprintf(text, sizeof(text), "time 20%02u-%02u-%02u %02u:%02u:%02u UTC", b[3], b[4], b[5], b[6], b[7], b[8]);
    LogFrame("from kora7", b, whole, text);
  } else if (b[1] == 'U' && n == 1 && b[3] == 's') {
    LogFrame("from kora7", b, whole, "firmware update start");
    mFirmware.Begin();
    mTransfer = true;
    // A new update clears both the receiver and the one-time wrong-acknowledgement flag.
    mWrongAckSent = false;
    SendU('Q', {1}, "ready for the firmware");
  } else {
    LogFrame("from kora7", b, whole, "unknown frame");
  }
  return whole;
}

void CanMicomSimulator::ReadLine(SteadyTime now) {
  uint8_t buffer[2048];
  for (;;) {
    // Reads until read returns zero or an error, then parses everything gathered in one pass.
    const ssize_t got = read(mLine.master(), buffer, sizeof(buffer));
    if (got <= 0) break;
    mPending.insert(mPending.end(), buffer, buffer + got);
  }
  size_t at = 0;
  while (at < mPending.size()) {
    const size_t used = TakeFrame(mPending.data() + at, mPending.size() - at, now);
    // An incomplete frame stays at the front of mPending until more bytes arrive.
    if (used == 0) break;
    at += used;
  }
  mPending.erase(mPending.begin(), mPending.begin() + static_cast<long>(at));
  // Input that never forms a frame cannot grow past kMaxPending, because it is all dropped at that
  // point.
  if (mPending.size() > kMaxPending) mPending.clear();
}

void CanMicomSimulator::JoinBus() {
  if (!mBus.Open(mOptions.interface.c_str()) || !mBus.EnableFdFrames() || !mBus.Bind()) {
    mBus.Close();
    return;  // not up yet: the device's slcand makes the interface
  }
  Log("note joined the CAN bus " + mOptions.interface);
}

void CanMicomSimulator::Stream(SteadyTime now, bool everyIdentifier) {
  const VehicleState state = mPlan.At(mTime.SecondsAt(now));
  for (uint32_t id : mIdentifiers) {
    if (!everyIdentifier && id != mSpeedId) continue;
    can_frame frame;
    std::memset(&frame, 0, sizeof(frame));
    // Identifiers of 0x800 and up do not fit in 11 bits, so they are sent as extended frames.
    frame.can_id = id >= 0x800 ? (id | CAN_EFF_FLAG) : id;
    frame.can_dlc = CAN_MAX_DLEN;
    const std::array<uint8_t, 8> data = mEncoder.Data(id, state);
    std::memcpy(frame.data, data.data(), data.size());
    mBus.Send(&frame, CAN_MTU);
  }
  const std::string vehicle = state.Describe();
  // The vehicle description is logged only when it changes, and only when there are identifiers to
  // send.
  if (!mIdentifiers.empty() && vehicle != mVehicleNoted) {
    mVehicleNoted = vehicle;
    Log("note vehicle " + vehicle);
  }
}

void CanMicomSimulator::ReadBus(SteadyTime now) {
  canfd_frame frame;
  for (;;) {
    const ssize_t size = mBus.Receive(&frame);
    if (size < 0) break;
    if (size == 0) {
      // Nothing waiting, or a record the filters dropped: look once more
      // only when more is queued.
      pollfd entry = {mBus.fd(), POLLIN, 0};
      if (poll(&entry, 1, 0) <= 0) break;
      continue;
    }
    const uint32_t id = frame.can_id & CAN_EFF_MASK;
    // Only the plan's two status identifiers are read. Every other frame on the bus is ignored.
    if (!mStatus.IsStatus(id)) continue;
    // Frames that Take does not accept are neither counted nor logged.
    if (!mStatus.Take(id, frame.data, frame.len)) continue;
    ++mPairsThisSecond;
    mFlagsThisSecond = static_cast<uint16_t>(mFlagsThisSecond | mStatus.flags());
    Log("status " + StatusFrameReader::Describe(mStatus.flags()) + "; driver \"" + mStatus.Name() + "\"");
  }
  // Once per rate window the counts are judged and reset. The window restarts from the current
  // time, not from the previous end.
  if (now >= mSecondEnds) {
    NoteStatusRate();
    mSecondEnds = now + kRateWindow;
  }
}

void CanMicomSimulator::NoteStatusRate() {
  // The count changes "enough" when it moves by three or more, or when it goes to or from zero.
  // For example, with 10 logged, 12 is not noted but 13 or 0 is.
  const bool rateChanged = std::abs(mPairsThisSecond - mRateNoted) >= kRateChange ||
                           (mPairsThisSecond == 0) != (mRateNoted == 0);
  // While frames are arriving, a change in the combined flags is logged even if the count is
  // steady.
  if (rateChanged || (mPairsThisSecond != 0 && mFlagsThisSecond != mFlagsNoted)) {
    Log("note CAN status frames " + std::to_string(mPairsThisSecond) + "/s (" +
        StatusFrameReader::Describe(mFlagsThisSecond) + ")");
    mRateNoted = mPairsThisSecond;
    mFlagsNoted = mFlagsThisSecond;
  }
  mPairsThisSecond = 0;
  mFlagsThisSecond = 0;
}

void CanMicomSimulator::Run(const std::atomic<bool>& stop) {
  // Both schedules start now, so the first pass sends every identifier.
  SteadyTime nextSpeed = std::chrono::steady_clock::now();
  SteadyTime nextSignals = nextSpeed;
  while (!stop.load()) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (!mOptions.noBus && !mBus.IsOpen() && now >= mNextJoin) {
      JoinBus();
      mNextJoin = now + kJoinPeriod;
      // The rate window starts with each join attempt, so the first count covers a whole second.
      mSecondEnds = now + kRateWindow;
    }
    if (mBus.IsOpen() && now >= nextSpeed) {
      const bool every = now >= nextSignals;
      Stream(now, every);
      nextSpeed += kSpeedPeriod;
      // If the loop falls behind, the schedule restarts from now instead of sending a burst of
      // missed frames.
      if (nextSpeed < now) nextSpeed = now + kSpeedPeriod;
      if (every) {
        nextSignals += kSignalPeriod;
        if (nextSignals < now) nextSignals = now + kSignalPeriod;
      }
    }
    now = std::chrono::steady_clock::now();
    const auto wait = std::chrono::duration_cast<milliseconds>(nextSpeed - now).count();
    // While the bus is closed, its entry has fd -1, which poll ignores.
    pollfd entries[2] = {{mLine.master(), POLLIN, 0}, {mBus.IsOpen() ? mBus.fd() : -1, POLLIN, 0}};
    // The wait runs until the next speed frame is due, bounded to 0..20 ms, so the loop wakes at
    // least every 20 ms.
    const int ready = poll(entries, 2, static_cast<int>(wait < 0 ? 0 : (wait > 20 ? 20 : wait)));
    now = std::chrono::steady_clock::now();
    if (ready > 0 && (entries[0].revents & POLLIN) != 0) ReadLine(now);
    // The bus is read on every pass, not only when poll reports it ready. ReadBus stops as soon as
    // nothing is waiting.
    if (mBus.IsOpen()) ReadBus(now);
  }
}
