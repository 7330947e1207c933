/*
 * Plays the micro-controller on two pseudo-terminals from one polling loop in Run. Bytes from
 * ttyS4 are split into frames, logged and answered. Identifier frames fill a map of CAN
 * identifiers. Relay encodes the plan's state for each mapped identifier every 100 ms and writes
 * it to ttyS3. Every write passes through Send, so the silent and stray switches cover both lines.
 */
#include "sim/micom/micom_simulator.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "main/kora/base/byte_codec.h"
#include "main/kora/serial/micom_frame.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRelayPeriod{100};
constexpr milliseconds kChattyPeriod{500};
constexpr milliseconds kNoisePeriod{1000};
constexpr uint8_t kRelayId = 0x01;
constexpr uint8_t kStrayByte = 0x42;
// Not reached by ReadTx's loop, which leaves fewer than one frame pending.
constexpr size_t kMaxPending = 4096;
constexpr uint8_t kIdentifierFrames[] = {kMicomSpeedSource, kMicomLeftTurnId, kMicomRightTurnId, kMicomBrakeId,
                                         kMicomRpmId};

// A linear scan of the five identifier frame ids.
bool IsIdentifierFrame(uint8_t id) {
  for (uint8_t frame : kIdentifierFrames) {
    if (frame == id) return true;
  }
  return false;
}

// What a frame the device sent asks for.
std::string Meaning(const uint8_t* frame) {
  char text[64];
  switch (MicomFrame::Id(frame)) {
    case kMicomSpeedSource:
      // The speed-source frame carries a mode byte at 3 and its CAN identifier at 4; the other
      // identifier frames carry theirs at 3.
      std::snprintf(text, sizeof(text), "speed source mode %u, CAN 0x%X", frame[3], MicomFrame::Word(frame, 4));
      return text;
    case kMicomLeftTurnId:
    case kMicomRightTurnId:
    case kMicomBrakeId:
    case kMicomRpmId: {
      const char* names[] = {"left turn", "right turn", "brake", "engine speed"};
      const uint8_t id = MicomFrame::Id(frame);
      const char* name = id == kMicomLeftTurnId ? names[0]
                         : id == kMicomRightTurnId ? names[1]
                         : id == kMicomBrakeId ? names[2]
                                               : names[3];
      std::snprintf(text, sizeof(text), "%s CAN 0x%X", name, MicomFrame::Word(frame, 3));
      return text;
    }
    case kMicomCanBaudRate:
      std::snprintf(text, sizeof(text), "CAN baud rate %u", MicomFrame::Word(frame, 3));
      return text;
    case kMicomKeepAlive:
      return "keep-alive";
    case kMicomVersion:
      return "version request";
    case kMicomSuperCap:
      return "super-capacitor request";
    default:
      std::snprintf(text, sizeof(text), "frame id %u", MicomFrame::Id(frame));
      return text;
  }
}

}  // namespace

MicomSimulator::MicomSimulator(const VehiclePlan& plan, const Options& options, FILE* log)
    : mPlan(plan), mOptions(options), mLog(log), mEncoder(plan.layout()) {}

bool MicomSimulator::Open(const std::string& txLink, const std::string& rxLink, std::string* error) {
  // Short-circuit: ttyS3 is opened only when ttyS4 succeeded, and the error names the one that
  // failed.
  return mTx.pty.Open(txLink, error) && mRx.pty.Open(rxLink, error);
}

double MicomSimulator::Seconds(SteadyTime now) {
  // Seconds since the steady clock's epoch, which Log prints with three decimals.
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

void MicomSimulator::Log(const char* direction, const uint8_t* frame, const std::string& meaning) {
  std::string hex;
  char two[4];
  // A note passes a null frame and so gets no hex, only its text.
  for (size_t i = 0; frame != nullptr && i < MicomFrame::kSize; ++i) {
    std::snprintf(two, sizeof(two), "%02X ", frame[i]);
    hex += two;
  }
  std::fprintf(mLog, "%.3f %s %s%s\n", Seconds(std::chrono::steady_clock::now()), direction, hex.c_str(),
               meaning.c_str());
  std::fflush(mLog);
}

void MicomSimulator::Send(Line& line, const uint8_t* bytes, size_t size) {
  if (mOptions.silent) return;
  // The single stray byte goes to both lines before the first real write, whichever line that
  // write is for; silent suppresses it too.
  if (mOptions.stray && !mStraySent) {
    mStraySent = true;
    for (Line* each : {&mTx, &mRx}) each->pty.Write(&kStrayByte, 1);
  }
  line.pty.Write(bytes, size);
}

void MicomSimulator::SendTx(const std::array<uint8_t, 17>& frame, const char* meaning) {
  Send(mTx, frame.data(), frame.size());
  Log("to kora7", frame.data(), meaning);
}

void MicomSimulator::ReadTx() {
  uint8_t buffer[512];
  for (;;) {
    // The master is non-blocking, so this drains what is there and stops when read returns 0 or
    // -1.
    const ssize_t got = read(mTx.pty.master(), buffer, sizeof(buffer));
    if (got <= 0) break;
    mTx.pending.insert(mTx.pending.end(), buffer, buffer + got);
  }
  while (mTx.pending.size() >= MicomFrame::kSize) {
    // Resynchronises by dropping one byte at a time until the two head bytes line up.
    if (mTx.pending[0] != MicomFrame::kHead0 || mTx.pending[1] != MicomFrame::kHead1) {
      mTx.pending.erase(mTx.pending.begin());
      continue;
    }
    const uint8_t* frame = mTx.pending.data();
    const bool valid = MicomFrame::IsValid(frame, MicomFrame::kSize);
    Log("from kora7", frame, valid ? Meaning(frame) : "bad checksum or trailer");
    if (valid) Answer(frame);
    // A frame with a bad checksum or trailer is still consumed whole, not byte by byte.
    mTx.pending.erase(mTx.pending.begin(), mTx.pending.begin() + static_cast<long>(MicomFrame::kSize));
  }
  if (mTx.pending.size() > kMaxPending) mTx.pending.clear();
}

void MicomSimulator::Answer(const uint8_t* frame) {
  const uint8_t id = MicomFrame::Id(frame);
  if (id == kMicomVersion) {
    const uint8_t version[2] = {static_cast<uint8_t>(mOptions.versionMajor), static_cast<uint8_t>(mOptions.versionMinor)};
    SendTx(MicomFrame::WithPayload(kMicomVersion, version, sizeof(version)), "version");
  } else if (id == kMicomCanBaudRate) {
    SendTx(MicomFrame::Make(kMicomCanBaudRate), "baud rate acknowledged");
  } else if (id == kMicomSuperCap) {
    SendTx(MicomFrame::WithWord(kMicomSuperCap, mOptions.superCap), "super-capacitor voltage");
  } else if (IsIdentifierFrame(id)) {
    const uint32_t canId = MicomFrame::Word(frame, id == kMicomSpeedSource ? 4 : 3);
    // A speed-source frame with mode 0 stores identifier 0, which Relay skips.
    mIdentifiers[id] = id == kMicomSpeedSource && frame[3] == 0 ? 0 : canId;
    // Once the link is up, identifier frames only update the map and get no reply.
    if (mLinkUp) return;
    // The first id that repeats ends the cycle: with frames 20, 21, 22, 20, the second 20 brings
    // the acknowledgement.
    for (uint8_t seen : mCycle) {
      if (seen != id) continue;
      // A whole cycle came: every identifier the device has was given.
      mLinkUp = true;
      SendTx(MicomFrame::Make(kMicomIdsAcknowledged), "identifiers acknowledged");
      char line[64];
      std::snprintf(line, sizeof(line), "link up (version %d.%d)", mOptions.versionMajor, mOptions.versionMinor);
      Log("note", nullptr, line);
      return;
    }
    mCycle.push_back(id);
  }
}

void MicomSimulator::Relay(SteadyTime now) {
  // Until the zero source answers, the plan's state at 0 is used.
  const VehicleState state = mPlan.At(mTime.SecondsAt(now));
  bool sent = false;
  // The map is ordered by frame id, so each relay sends its frames in that order.
  for (const auto& [frameId, canId] : mIdentifiers) {
    if (canId == 0) continue;
    const std::array<uint8_t, 8> data = mEncoder.Data(canId, state);
    uint8_t payload[12];
    // Payload is the 4-byte big-endian CAN identifier followed by 8 data bytes, 12 in all.
    bytecodec::PutBe32(payload, canId);
    std::memcpy(payload + 4, data.data(), data.size());
    const MicomFrame::Bytes frame = MicomFrame::WithPayload(kRelayId, payload, sizeof(payload));
    Send(mRx, frame.data(), frame.size());
    sent = true;
  }
  // The vehicle is noted only when at least one frame went out and the state differs from the last
  // one noted.
  if (sent && (!mRelayed || *mRelayed != state)) {
    mRelayed = state;
    Log("note", nullptr, "vehicle " + state.Describe());
  }
}

void MicomSimulator::Run(const std::atomic<bool>& stop) {
  auto nextRelay = std::chrono::steady_clock::now() + kRelayPeriod;
  auto nextChat = std::chrono::steady_clock::now() + kChattyPeriod;
  auto nextNoise = std::chrono::steady_clock::now() + kNoisePeriod;
  while (!stop.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= nextRelay) {
      Relay(now);
      nextRelay += kRelayPeriod;
      // After a stall longer than a period, the schedule restarts from now instead of sending a
      // burst of relays to catch up.
      if (nextRelay < now) nextRelay = now + kRelayPeriod;
    }
    if (mOptions.chatty && now >= nextChat) {
      SendTx(MicomFrame::WithWord(kMicomSuperCap, mOptions.superCap), "super-capacitor voltage, unasked");
      nextChat += kChattyPeriod;
    }
    if (mOptions.noise && now >= nextNoise) {
      uint8_t noise[3];
      for (uint8_t& byte : noise) byte = static_cast<uint8_t>(mRandom());
      Send(mRx, noise, sizeof(noise));
      nextNoise += kNoisePeriod;
    }
    now = std::chrono::steady_clock::now();
    const auto wait = std::chrono::duration_cast<milliseconds>(nextRelay - now).count();
    pollfd entry = {mTx.pty.master(), POLLIN, 0};
    // Sleeps until the next relay, at most 100 ms and never negative, waking early when ttyS4 has
    // bytes.
    const int ready = poll(&entry, 1, static_cast<int>(wait < 0 ? 0 : (wait > 100 ? 100 : wait)));
    if (ready > 0 && (entry.revents & POLLIN) != 0) ReadTx();
    // Bytes the device might write to the relay line are read and dropped.
    uint8_t drop[256];
    // The master is non-blocking, so this empties the line and returns.
    while (read(mRx.pty.master(), drop, sizeof(drop)) > 0) {
    }
  }
}
