/*
 * Drives a GPS receiver on a serial port from its own thread. Run polls the port once a period,
 * OnReceive reads it byte by byte into Feed, and Feed frames UBX messages and NMEA lines, passing
 * each finished sentence to the NMEA parser. OnParse copies the parsed values into the members
 * under fix-mode and hold-off rules, and Monitor decides from steady-clock intervals whether the
 * fix is trusted. Each pass ends in WriteCommand, which sends pending start requests and the next
 * configuration message. The configuration step counter moves from even to odd when WriteCommand
 * writes a message, and from odd to even when Feed matches that message's acknowledgement.
 */
#include "main/kora/device/device_gps.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/tools.h"

// Namespace-scope definitions of the class constants, which C++ before C++17 requires for static
// constexpr members that are odr-used, as the .count() calls on them are.
constexpr std::chrono::milliseconds DeviceGps::kPollPeriod;
constexpr std::chrono::milliseconds DeviceGps::kPreTestWait;

namespace {

// The largest dilution of precision kept as read; a sentence cannot mean more.
constexpr double kHdopBound = 1000000.0;

constexpr char kSource[] = "device_gps";
// One knot is 1.852 km/h; the parser's speed is in knots and everything downstream uses km/h.
constexpr double kKnotsToKmh = 1.852;
constexpr uint8_t kUbxSync1 = 0xB5;
constexpr uint8_t kUbxSync2 = 0x62;
constexpr size_t kUbxOverhead = 8;  // sync, class, id, length, checksum
// The length of each acknowledgement in kConfigSteps, compared byte for byte in Feed.
constexpr size_t kAckLength = 10;

// Reset with all backup data cleared (hardware reset), then the MediaTek form.
constexpr uint8_t kUbxColdStart[] = {0xB5, 0x62, 0x06, 0x04, 0x04, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x0C, 0x5D};
// Each PMTK sentence carries its own CR LF; WriteCommand sends sizeof minus one so the terminating
// NUL stays behind.
constexpr char kPmtkColdStart[] = "$PMTK104*37\r\n";
// Controlled software reset keeping the backup data.
constexpr uint8_t kUbxHotStart[] = {0xB5, 0x62, 0x06, 0x04, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0F, 0x66};
constexpr char kPmtkHotStart[] = "$PMTK101*32\r\n";

// Navigation expert settings (06 23).
constexpr uint8_t kNavx5[] = {0xB5, 0x62, 0x06, 0x23, 0x28, 0x00, 0x02, 0x00, 0x4C, 0x66, 0xC0, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x03, 0x10, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x58, 0x7A};
// Navigation engine settings (06 24): automotive, auto 2D/3D.
constexpr uint8_t kNav5[] = {0xB5, 0x62, 0x06, 0x24, 0x24, 0x00, 0xFF, 0xFF, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00,
                             0x10, 0x27, 0x00, 0x00, 0x05, 0x00, 0xFA, 0x00, 0xFA, 0x00, 0x64, 0x00, 0x5E, 0x01,
                             0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x82, 0x00};
// NMEA protocol settings (06 17): version 4.1.
constexpr uint8_t kNmea[] = {0xB5, 0x62, 0x06, 0x17, 0x14, 0x00, 0x00, 0x41, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x75, 0x57};
// Satellite systems (06 3E).
constexpr uint8_t kGnss[] = {0xB5, 0x62, 0x06, 0x3E, 0x3C, 0x00, 0x00, 0x00, 0x20, 0x07, 0x00, 0x08, 0x10, 0x00,
                             0x01, 0x00, 0x01, 0x01, 0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x01, 0x02, 0x04,
                             0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x03, 0x08, 0x10, 0x00, 0x00, 0x00, 0x01, 0x01,
                             0x04, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x01, 0x05, 0x00, 0x03, 0x00, 0x01, 0x00,
                             0x01, 0x01, 0x06, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x01, 0x01, 0x30, 0xAD};

// The configuration steps: an even step writes its message and waits, the
// acknowledgement of that message advances to the next even step.
struct ConfigStep {
  // The complete UBX message written by WriteCommand, checksum included.
  const uint8_t* message;
  size_t length;
  // The exact reply that moves the waiting odd step on.
  uint8_t ack[kAckLength];
};
// Sent in this order; step n uses entry n / 2, so step 5 waits on the third entry's
// acknowledgement and step 6 sends the fourth message.
const ConfigStep kConfigSteps[] = {
    {kNavx5, sizeof(kNavx5), {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x23, 0x31, 0x5A}},
    {kNav5, sizeof(kNav5), {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x24, 0x32, 0x5B}},
    {kNmea, sizeof(kNmea), {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x17, 0x25, 0x4E}},
    {kGnss, sizeof(kGnss), {0xB5, 0x62, 0x05, 0x01, 0x02, 0x00, 0x06, 0x3E, 0x4C, 0x75}},
};
// Ties kConfigDone to the table size, so WriteCommand's bound and Feed's index check cover the
// same entries.
static_assert(sizeof(kConfigSteps) / sizeof(kConfigSteps[0]) * 2 == DeviceGps::kConfigDone, "two steps per message");

// May be null; every caller here checks before use.
SharedData* Board() { return SharedManager::Board(); }

}  // namespace

DeviceGps::DeviceGps(const Clock& clock)
    : DeviceSerial(kDefaultPort, SERIAL_BAUDRATE_9600, SERIAL_DATABITS_8, false), mClock(clock) {
  // The constructors run OnCreate themselves, so the parser, line buffer and NTP setting are ready
  // before the thread starts.
  OnCreate();
}

DeviceGps::DeviceGps(const char* port, __serial_baudrate_type speed, __serial_databits_type size, bool canonical,
                     const Clock& clock)
    : DeviceSerial(port, speed, size, canonical), mClock(clock) {
  OnCreate();
}

DeviceGps::~DeviceGps() {
  // The thread is stopped first, then OnDestroy closes the port and clears the callbacks that Run
  // uses.
  StopUntilExit();
  OnDestroy();
}

int DeviceGps::OnCreate() {
  DeviceThread::SetClassname("DeviceGPSTh");
  nmea_clear(mParser);
  std::memset(mLine, 0, sizeof(mLine));
  mFixCallback = nullptr;
  mSatelliteCallback = nullptr;
  ConfigManager* config = ConfigManager::Peek();
  // Without a configuration manager NTP counts as unused, so TimeAdapted sets the clock itself.
  mNtpInUse = config != nullptr && config->GetCalibConf()->ETH.NTP_USE != 0;
  return 0;
}

void DeviceGps::OnDestroy() {
  Close();
  mFixCallback = nullptr;
  mSatelliteCallback = nullptr;
}

void DeviceGps::Close() { DeviceSerial::Close(); }

long long DeviceGps::getClock() const {
  // Milliseconds of the steady clock; Monitor compares their differences with kValidityMs, so
  // wall-clock changes made by TimeAdapted do not disturb the intervals.
  return std::chrono::duration_cast<std::chrono::milliseconds>(mClock.SteadyNow().time_since_epoch()).count();
}

// The port is opened only for this test and closed again, so OpenDevice must follow for the thread
// to read.
void DeviceGps::gpsPreTest() {
  mPreTestRes = 0;
  const int fd = DeviceSerial::Open();
  if (fd < 0) {
    mPreTestRes = 1;
    return;
  }
  pollfd entry = {fd, POLLIN | POLLERR, 0};
  int ready;
  do {
    ready = poll(&entry, 1, static_cast<int>(kPreTestWait.count()));
  } while (ready < 0 && errno == EINTR);
  // A result of 0 (nothing within the wait) and any poll failure other than EINTR both count as
  // failed, as do error or hang-up flags.
  if (ready <= 0 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) mPreTestRes = 1;
  DeviceSerial::Close();
}

void DeviceGps::OpenDevice() {
  // A failed open is only logged. Run then polls a negative descriptor, which poll ignores, so
  // every pass times out and still reports to the callbacks once a period, and WriteCommand writes
  // nothing.
  if (DeviceSerial::Open() < 0) KORA_ERROR_LINE(kSource, "cannot open DeviceGps terminal ...");
}

void DeviceGps::Run() {
  while (!mStop.load()) {
    unsigned int mask = 0;
    bool parsed = false;
    pollfd entry = {GetHandle(), POLLIN | POLLERR, 0};
    const int ready = poll(&entry, 1, static_cast<int>(kPollPeriod.count()));
    // Checked again after the wait, so a stop that arrives during poll ends the loop without
    // another round of callbacks.
    if (mStop.load()) break;
    bool ended = ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (ready > 0 && (entry.revents & POLLIN) != 0) {
      // At most one sentence per wake-up; bytes still waiting make the next poll return at once.
      const int received = OnReceive(&mask);
      parsed = received == 1;
      if (parsed) OnParse(mask);
      ended = ended || received < 0;
    }
    if (ended && !parsed) {
      // A port whose other end is gone (a pseudo-terminal whose peer left)
      // reads as ready at once, at its end: an outage, said once and waited
      // out a period at a time, while the fix goes stale as with a silent
      // receiver.
      if (!mPollErrorLogged.exchange(true)) KORA_ERROR_LINE(kSource, "poll error");
      mClock.SleepFor(kPollPeriod);
      // An outage is handed to Monitor as a time-out, so it never counts as a good report.
      mask = NMEA_ONLINE_SET;
    } else if (parsed && mPollErrorLogged.exchange(false)) {
      DeviceDebug::Print(DeviceDebug::White, "[GPS] receiver reports again%s\n", "");
    }
    // Callbacks run after a parsed sentence, a time-out or an outage, but not when bytes arrived
    // without completing a sentence or poll failed without error flags.
    if (parsed || ready == 0 || ended) {
      Monitor(parsed ? mask : NMEA_ONLINE_SET);
      if (mFixCallback) mFixCallback(mSpeed, mCourse, mLatitude, mLongitude, mSatellitesUsed, HasPosition());
      if (mSatelliteCallback) mSatelliteCallback(mSnr);
    }
    // Runs on every pass, so start requests and configuration steps are sent within a poll period.
    WriteCommand();
  }
}

int DeviceGps::OnReceive(unsigned int* mask) {
  uint8_t byte = 0;
  for (;;) {
    const int got = Read(&byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got <= 0) return -1;  // the end of the port (its other end left) or a read error
    // Returns as soon as a sentence completes. mLine and mPos persist, so a line split across
    // reads continues on the next call.
    if (Feed(byte, mask) == 1) return 1;
  }
}

// Called when the last two bytes start a new message. Those two bytes move to the front and
// everything before them is dropped after a hex dump. For example, with mPos 7, bytes 5 and 6
// become bytes 0 and 1 and mPos becomes 2.
void DeviceGps::ResyncTo(const char* what) {
  const size_t at = mPos - 2;
  DeviceDebug::Print(DeviceDebug::White, "[GPS]%s start bit change %d -> 0%s\n", what, static_cast<int>(at), "");
  std::string dump;
  char hex[8];
  for (size_t i = 0; i < mPos; ++i) {
    std::snprintf(hex, sizeof(hex), "%x ", mLine[i]);
    dump += hex;
  }
  DeviceDebug::Print(DeviceDebug::White, "%s\n", dump.c_str());
  mLine[0] = mLine[at];
  mLine[1] = mLine[at + 1];
  mPos = 2;
}

int DeviceGps::Feed(uint8_t byte, unsigned int* mask) {
  if (mPos >= kLineSize) mPos = 0;  // a line of more than 255 bytes is dropped
  mLine[mPos++] = byte;

  // Framing is chosen by the first two bytes of the buffer only.
  const bool ubx = mPos >= 2 && mLine[0] == kUbxSync1 && mLine[1] == kUbxSync2;
  if (ubx) {
    // The little-endian payload length sits in bytes 4 and 5, so six bytes must be in before the
    // total is known.
    if (mPos < 6) return 0;
    // A 2-byte payload gives 10 bytes in all. A frame longer than the buffer never completes: at
    // 256 bytes mPos goes back to 0 and the frame is lost.
    const size_t total = bytecodec::GetLe16(mLine + 4) + kUbxOverhead;
    if (mPos < total) return 0;
    const size_t step = static_cast<size_t>(mConfigStep);
    // The step advances only while it waits (odd), only while it is inside the table, and only on
    // that step's exact acknowledgement. For example, step 3 compares against entry 1 and becomes
    // 4, so WriteCommand then sends entry 2.
    if (step % 2 == 1 && step / 2 < sizeof(kConfigSteps) / sizeof(kConfigSteps[0]) &&
        std::memcmp(mLine, kConfigSteps[step / 2].ack, kAckLength) == 0) {
      ++mConfigStep;
    }
    // Every complete UBX message is consumed here and never reaches the NMEA parser.
    ClearLine();
    return 0;
  }

  // A UBX sync pair or "$G" inside a line restarts it there. At mPos 2 the pair already starts the
  // buffer, so no resync happens.
  if (mPos > 2) {
    const uint8_t a = mLine[mPos - 2];
    const uint8_t b = mLine[mPos - 1];
    if (a == kUbxSync1 && b == kUbxSync2) {
      ResyncTo("UBLOX");
      return 0;
    }
    if (a == '$' && b == 'G') {
      ResyncTo("NMEA");
      return 0;
    }
  }

  // A line ends at CR or LF. The LF after a CR becomes a one-byte line "\0", which is not '$' and
  // yields 0.
  if (byte != '\r' && byte != '\n') return 0;
  // Replaces the terminator with NUL so the buffer reads as a C string.
  mLine[mPos - 1] = '\0';
  const char* sentence = reinterpret_cast<const char*>(mLine);
  int result = 0;
  if (sentence[0] == '$') {
    // Satellites in view and in use only from GPS itself (other talkers'
    // reports would mix into the same tables).
    const bool satelliteReport =
        std::strncmp(sentence + 3, "GSV", 3) == 0 || std::strncmp(sentence + 3, "GSA", 3) == 0;
    if (!satelliteReport || std::strncmp(sentence + 1, "GP", 2) == 0) {
      *mask = nmea_parse(sentence, mParser);
      result = 1;
    }
  }
  ClearLine();
  return result;
}

void DeviceGps::OnParse(unsigned int mask) {
  // mCurMode is still the mode from before this sentence; it is updated only at the end of
  // OnParse.
  if ((mask & NMEA_SPEED_SET) != 0 && mCurMode == NMEA_MODE_3D) {
    // Monitor sets the hold to 30 when the fix becomes trusted, so the first 30 speed reports
    // after that are skipped.
    if (mSpeedHold > 0) {
      --mSpeedHold;
    } else {
      const double speed = mParser.speed * kKnotsToKmh;
      bool take = true;
      // Accuracy mode limits how fast the speed may rise, while a fall is always taken. From a
      // non-zero speed a rise of up to 10 is taken, or up to 20 above 10 km/h; from 0 only a speed
      // under 10 is taken. For example, 15 to 33 (rise 18) is taken, but 8 to 22 (rise 14) is not.
      if (mAccuracy && speed > mSpeed) {
        const double rise = speed - mSpeed;
        take = mSpeed != 0 ? ((mSpeed > 10 && rise <= 20) || rise <= 10) : speed < 10;
      }
      if (take) mSpeed = speed;
    }
  }
  if ((mask & NMEA_TRACK_SET) != 0 && mCurMode >= NMEA_MODE_2D && mPositionHold <= 0) mCourse = mParser.track;
  if ((mask & NMEA_LATLON_SET) != 0 && mCurMode >= NMEA_MODE_2D) {
    // Counts down once per position report; when it reaches 0 the receiver's position is taken and
    // HasPosition can become true.
    if (mPositionHold > 0) {
      --mPositionHold;
    } else {
      mLatitude = mParser.latitude;
      mLongitude = mParser.longitude;
      mPositionTaken = true;
    }
  }
  if ((mask & NMEA_TIME_SET) != 0) mFixTime = mParser.date;
  if ((mask & NMEA_SATELLITE_SET) != 0) {
    // Copies all NMEA_MAXCHANNELS values, the table the satellite callback receives.
    std::memcpy(mSnr, mParser.ss, sizeof(mSnr));
    mSatellitesUsed = mParser.satellites_used;
    // With no satellites used, the board's signal average keeps its last value.
    if (mSatellitesUsed != 0) CalculateSnrAvr();
  }
  const unsigned modeAndHdop = NMEA_MODE_SET | NMEA_HDOP_SET;
  if ((mask & modeAndHdop) == modeAndHdop && mCurMode >= NMEA_MODE_2D && mPositionHold <= 0) {
    // The dilution comes from the sentence: a value no receiver sends (not
    // finite, or beyond any int) is held to a bound instead of overflowing.
    const double hdop = std::isfinite(mParser.hdop) ? mParser.hdop : 0.0;
    mHdop = static_cast<int>(std::clamp(hdop, -kHdopBound, kHdopBound));
  }
  // Compares with the parser's last mode, even when this sentence's mask carries no mode.
  if (mParser.mode != mCurMode) {
    mCurMode = mParser.mode;
    if (SharedData* board = Board()) board->SetGPSFix(mCurMode);
    DeviceDebug::Print(DeviceDebug::White, "Change [%d] Fix Mode Change %d %d\n", mParser.status, mCurMode,
                       mParser.mode);
  }
}

void DeviceGps::Monitor(unsigned int mask) {
  const long long now = getClock();
  // A trusted fix stays trusted while good reports keep coming within kValidityMs.
  if (mValid) {
    // Until the clock is set, a time sentence that sets it counts as a good report.
    if (!mClockSet && (mask & NMEA_TIME_SET) != 0 && TimeAdapted()) mLastGood = now;
    // More than 5000 ms without a good report drops everything: the parser, time, position and
    // mode are cleared, so HasPosition turns false.
    if (now - mLastGood > kValidityMs) {
      nmea_clear(mParser);
      mFixTime = {};
      mValid = false;
      mLatitude = 0;
      mLongitude = 0;
      mPositionTaken = false;
      mCurMode = NMEA_MODE_NO_FIX;
    } else if (mask != NMEA_ONLINE_SET && mParser.status > 0 && (!mAccuracy || mParser.mode == NMEA_MODE_3D)) {
      mLastGood = now;
    }
    return;
  }
  // Time-outs neither start nor break the trust window.
  if (mask == NMEA_ONLINE_SET) return;
  // A sentence without a fix restarts the window.
  if (mParser.status < 1) mStarted = false;
  if (!mStarted) {
    mStarted = true;
    mLastGood = now;
  }
  // Needs more than 5000 ms of fix-bearing sentences. After that, each sentence is checked against
  // the mode rule until one passes.
  if (now - mLastGood <= kValidityMs) return;
  if (mAccuracy ? mParser.mode == NMEA_MODE_3D : mParser.mode > NMEA_MODE_NO_FIX) {
    mValid = true;
    mStarted = false;
    mLastGood = now;
    // New trust restarts the hold-offs: 30 speed reports, and 90 position reports in accuracy mode
    // or 30 otherwise.
    mSpeedHold = kSpeedHoldOff;
    mPositionHold = mAccuracy ? kPositionHoldOff : kSpeedHoldOff;
  }
}

bool DeviceGps::TimeAdapted() {
  // Once per object, and only while the fix is trusted.
  if (mClockSet || !mValid) return false;
  const nmea_calendar& t = mFixTime;
  // Fields outside the struct tm ranges, or a year below the bound, are refused and tried again
  // with a later sentence.
  if (t.tm_year < 119 || t.tm_mon < 0 || t.tm_mon >= 12 || t.tm_mday < 1 || t.tm_mday >= 32) return false;
  // With NTP in use the clock is left alone but still marked as set, so GPS time is adopted only
  // once either way.
  if (!mNtpInUse) {
    std::tm utc = {};
    utc.tm_year = t.tm_year;
    utc.tm_mon = t.tm_mon;
    utc.tm_mday = t.tm_mday;
    utc.tm_hour = t.tm_hour;
    utc.tm_min = t.tm_min;
    utc.tm_sec = t.tm_sec;
    // A time the clock does not take is tried again with the next sentence.
    if (!SetClockFromUtc(utc)) return false;
    DeviceDebug::Print(DeviceDebug::White, "setting DeviceGps time ...%s\n", "");
  }
  mClockSet = true;
  return true;
}

// Averages the signal of channels whose PRN is in the used list and stores ten times the average.
// For example, SNRs 30 and 35 give 65 * 10 / 2 = 325. Channels with a signal of 0 or less are
// skipped, and an untrusted fix stores 0.
void DeviceGps::CalculateSnrAvr() {
  SharedData* board = Board();
  if (board == nullptr) return;
  if (!mValid) {
    board->GpsSnrAvr.store(0);
    return;
  }
  int sum = 0;
  int count = 0;
  for (int slot = 0; slot < NMEA_MAXCHANNELS; ++slot) {
    if (mParser.ss[slot] <= 0) continue;
    for (int i = 0; i < mParser.satellites_used && i < NMEA_MAXCHANNELS; ++i) {
      if (mParser.used[i] == mParser.PRN[slot]) {
        sum += mParser.ss[slot];
        ++count;
        break;
      }
    }
  }
  board->GpsSnrAvr.store(static_cast<uint16_t>(count == 0 ? 0 : sum * 10 / count));
}

void DeviceGps::WriteAll(const uint8_t* data, size_t length) {
  size_t done = 0;
  // Writes continue after partial writes until the whole message is out.
  while (done < length) {
    const int wrote = Write(data + done, static_cast<unsigned>(length - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // a port that takes nothing now: the receiver misses this command
    done += static_cast<size_t>(wrote);
  }
}

void DeviceGps::WriteCommand() {
  // Without an open port the flags stay set and the configuration step keeps its value until a
  // later pass.
  if (GetHandle() < 0) return;
  // exchange clears the request, so each request is sent once. Both the UBX and the PMTK form go
  // out, so the command is sent whichever protocol the receiver speaks.
  if (mColdStart.exchange(false)) {
    WriteAll(kUbxColdStart, sizeof(kUbxColdStart));
    WriteAll(reinterpret_cast<const uint8_t*>(kPmtkColdStart), sizeof(kPmtkColdStart) - 1);
    DeviceDebug::Print(DeviceDebug::White, "WRITE FULL COLD START %s\n%s\n", "", "");
  }
  if (mHotStart.exchange(false)) {
    WriteAll(kUbxHotStart, sizeof(kUbxHotStart));
    WriteAll(reinterpret_cast<const uint8_t*>(kPmtkHotStart), sizeof(kPmtkHotStart) - 1);
    DeviceDebug::Print(DeviceDebug::White, "WRITE HOT START %s\n%s\n", "", "");
  }
  // One message per pass, and only in an even step; the step then becomes odd and waits for Feed.
  // Nothing is resent while a step waits.
  if (mConfigStep < kConfigDone && mConfigStep % 2 == 0) {
    const ConfigStep& step = kConfigSteps[mConfigStep / 2];
    WriteAll(step.message, step.length);
    ++mConfigStep;
  }
}
