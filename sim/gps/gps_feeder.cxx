/*
 * Feeds the simulated GPS module's output into a pseudo-terminal whose device end is linked into
 * the board's root. Open sets up the terminal pair and the link, and Run then loops until stopped.
 * Each period SendFix takes the track state for the seconds since the zero and writes its NMEA
 * sentences; between periods poll waits on the master end so ReadDevice can drain what the device
 * wrote. The zero is the construction time until SetZero replaces it, or until a given camera log
 * yields one. Report prints a line only when the reported state changes.
 */
#include "sim/gps/gps_feeder.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "platform/fd_io.h"
#include "sim/common/peer_main.h"
#include "sim/gps/nmea_writer.h"

namespace {
// Without the ublox flag nothing is buffered. A buffer still over 4096 bytes after parsing is
// dropped whole.
constexpr size_t kMaxPending = 4096;
constexpr uint8_t kSync1 = 0xB5;
constexpr uint8_t kSync2 = 0x62;
constexpr uint8_t kConfigClass = 0x06;
}  // namespace

GpsFeeder::GpsFeeder(const GpsTrack& track, std::chrono::milliseconds period, bool ublox)
    : mTrack(track), mPeriod(period), mUblox(ublox), mZero(std::chrono::steady_clock::now()) {}

GpsFeeder::~GpsFeeder() {
  if (mSlave >= 0) close(mSlave);
  if (mMaster >= 0) close(mMaster);
}

bool GpsFeeder::Open(const std::string& linkPath, std::string* error) {
  mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) {
    *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(mMaster, name, sizeof(name)) != 0) {
    *error = std::string("ptsname: ") + std::strerror(errno);
    return false;
  }
  mPtyName = name;
  mSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (mSlave < 0) {
    *error = mPtyName + ": " + std::strerror(errno);
    return false;
  }
  // The module's line is raw: no echo, no line editing.
  struct termios raw;
  if (tcgetattr(mSlave, &raw) == 0) {
    cfmakeraw(&raw);
    // Raw mode passes every byte unchanged, and the line speed is set to 9600 on the slave's
    // settings.
    cfsetspeed(&raw, B9600);
    tcsetattr(mSlave, TCSANOW, &raw);
  }
  // A non-blocking master lets ReadDevice read until no data is left instead of waiting for more.
  fcntl(mMaster, F_SETFL, fcntl(mMaster, F_GETFL) | O_NONBLOCK);
  // Any existing file at the link path is removed first so a link left from before is replaced;
  // the new link points at the /dev/pts name found above.
  unlink(linkPath.c_str());
  if (symlink(mPtyName.c_str(), linkPath.c_str()) != 0) {
    *error = linkPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void GpsFeeder::Write(const std::string& bytes) {
  // Nobody reads: the rest of this fix is lost, as on a real line.
  WriteFully(mMaster, bytes.data(), bytes.size());
}

void GpsFeeder::Report(const GpsState& state) {
  char text[64];
  if (state.silent) {
    std::snprintf(text, sizeof(text), "silent");
  } else if (!state.fix) {
    std::snprintf(text, sizeof(text), "no fix");
  } else {
    // Speeds are rounded to whole km/h, so 49.6 and 50.4 both read "50 km/h" and a change within
    // that step prints nothing.
    std::snprintf(text, sizeof(text), "%.0f km/h", std::round(state.speedKmh));
  }
  if (mReported == text) return;
  mReported = text;
  // The printed time counts the steady clock from its epoch, the same clock the track's zero is
  // taken from.
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::printf("sim gps: at monotonic %.6f s: now %s\n", now, text);
}

void GpsFeeder::SendFix() {
  // While a camera log is set, each fix tries to read the scenario zero from it. Once that
  // succeeds the log is forgotten and later fixes count from the new zero; until then the seconds
  // stay 0 and the track's start state is sent.
  if (!mZeroLog.empty()) {
    if (const auto zero = peer_main::ScenarioZeroFromLog(mZeroLog)) {
      mZero = *zero;
      mZeroLog.clear();
    }
  }
  const double seconds =
      mZeroLog.empty() ? std::chrono::duration<double>(std::chrono::steady_clock::now() - mZero).count() : 0;
  // A zero later than now would give negative seconds, so they are clamped to 0.
  const GpsState state = mTrack.At(seconds < 0 ? 0 : seconds);
  Report(state);
  // A silent state writes nothing, though its change was still reported above.
  if (state.silent) return;
  const auto now = std::chrono::system_clock::now();
  const time_t utc = std::chrono::system_clock::to_time_t(now);
  // The sentences carry the wall-clock UTC time and its milliseconds, not the track time.
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  for (const std::string& sentence : NmeaWriter::Fix(state, utc, ms)) Write(sentence);
}

void GpsFeeder::ReadDevice() {
  uint8_t buffer[512];
  for (;;) {
    // Reads until the non-blocking master has nothing left; without the ublox flag everything read
    // is discarded.
    const ssize_t got = read(mMaster, buffer, sizeof(buffer));
    if (got <= 0) break;
    if (!mUblox) continue;
    mFromDevice.insert(mFromDevice.end(), buffer, buffer + got);
  }
  // Acknowledge each complete configuration message.
  while (mFromDevice.size() >= 8) {
    if (mFromDevice[0] != kSync1 || mFromDevice[1] != kSync2) {
      mFromDevice.erase(mFromDevice.begin());
      continue;
    }
    const size_t total = bytecodec::GetLe16(mFromDevice.data() + 4) + 8u;
    // An incomplete message stays buffered until the next read brings the rest.
    if (mFromDevice.size() < total) break;
    if (mFromDevice[2] == kConfigClass) {
      // The reply's 2-byte payload names the class and id of the message it answers.
      uint8_t ack[10] = {kSync1, kSync2, 0x05, 0x01, 0x02, 0x00, mFromDevice[2], mFromDevice[3], 0, 0};
      uint8_t a = 0;
      uint8_t b = 0;
      // The checksum runs over bytes 2 to 7 (class, id, length and payload), and each running sum
      // wraps at 256.
      for (int i = 2; i < 8; ++i) {
        a = static_cast<uint8_t>(a + ack[i]);
        b = static_cast<uint8_t>(b + a);
      }
      ack[8] = a;
      ack[9] = b;
      Write(std::string(reinterpret_cast<const char*>(ack), sizeof(ack)));
    }
    // Every complete message is consumed, whether it was acknowledged or not.
    mFromDevice.erase(mFromDevice.begin(), mFromDevice.begin() + static_cast<long>(total));
  }
  if (mFromDevice.size() > kMaxPending) mFromDevice.clear();
}

void GpsFeeder::Run(const std::atomic<bool>& stop) {
  auto next = std::chrono::steady_clock::now();
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      SendFix();
      // Fixes keep a fixed cadence from the first one. If sending falls a full period behind, the
      // schedule restarts from now rather than sending a burst.
      next += mPeriod;
      if (next < now) next = now + mPeriod;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    pollfd entry = {mMaster, POLLIN, 0};
    // The wait is capped at 200 ms, so a stop request is noticed within that time even when the
    // period is longer.
    const int ready = poll(&entry, 1, static_cast<int>(wait < 0 ? 0 : (wait > 200 ? 200 : wait)));
    if (ready > 0 && (entry.revents & POLLIN) != 0) ReadDevice();
  }
}
