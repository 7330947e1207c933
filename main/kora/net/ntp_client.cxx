/*
 * Sets the board clock from an NTP server. ntp_client resolves the host and, for each address in
 * turn, opens a UDP socket and runs sync_ntp. sync_ntp repeats a send (write_packet, whose
 * transmit timestamp is a random cookie) and a read (read_packet, then judge_reply). It stops once
 * one sample is accurate enough or enough good samples arrive, and fails on the time budget, too
 * many bad or lost packets, or inconsistent offsets. ntp_data carries one exchange: write_packet
 * sets the cookie and originate time, and unpack_ntp adds the reply's fields. The lowest-error
 * offset becomes an absolute time in create_timeval, which RunNTPClient hands to set_time.
 */
#include "main/kora/net/ntp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/system/tools.h"
#include "platform/host_effects.h"

// Prefixes function and line. The trailing "%s" with "" keeps the argument list non-empty for
// messages without arguments.
#define NTP_LOG(format, ...) \
  DeviceDebug::Print(DeviceDebug::White, "[%s:%d] :" format "%s\n", __func__, __LINE__, ##__VA_ARGS__, "")

namespace {

// NTP timestamps are 32.32 fixed point, so the 64-bit value times 2^-32 gives seconds. Example:
// high word 1 and low word 0x80000000 give 1.5.
constexpr double kFraction = 1.0 / 4294967296.0;  // 2^-32
constexpr uint8_t kClientRequest = 0x23;          // leap 0, version 4, mode 3
constexpr uint8_t kServerMode = 4;
constexpr uint8_t kMaxStratum = 14;
constexpr uint8_t kAlarm = 3;
constexpr double kStartError = 3600.0;

double Timestamp(const unsigned char* bytes) { return static_cast<double>(bytecodec::GetBe64(bytes)) * kFraction; }

// The cookie sent as transmit timestamp: random, from lrand48 seeded once
// from the kernel's generator.
uint64_t NewCookie() {
  // Seeds lrand48 once per process. If getrandom does not fill the whole seed, the current time is
  // used instead.
  static std::once_flag seeded;
  std::call_once(seeded, [] {
    long seed = 0;
    if (getrandom(&seed, sizeof(seed), 0) != static_cast<ssize_t>(sizeof(seed))) seed = static_cast<long>(time(nullptr));
    srand48(seed);
  });
  // lrand48 gives 31 bits per draw, so three draws are combined to fill the two 32-bit halves of
  // the cookie.
  const uint32_t a = static_cast<uint32_t>(lrand48());
  const uint32_t b = static_cast<uint32_t>(lrand48());
  const uint32_t c = static_cast<uint32_t>(lrand48());
  const uint32_t high = (a << 10) + (b >> 11);
  const uint32_t low = (b << 21) + c;
  return (static_cast<uint64_t>(high) << 32) | low;
}

timeval BoardTimeval() {
  const auto sinceEpoch = HostEffects::BoardNow().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
  timeval now{};
  now.tv_sec = static_cast<time_t>(micros / 1000000);
  now.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return now;
}

}  // namespace

// Board time in seconds since 1900, the NTP era, plus `offset`.
double current_time(double offset) {
  const auto sinceEpoch = HostEffects::BoardNow().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count() + ntp::kUnixEpochIn1900 + offset;
}

void unpack_ntp(ntp_data* data, const unsigned char* reply) {
  // First byte: bits 7-6 leap indicator (kept as status), bits 5-3 version, bits 2-0 mode.
  data->status = static_cast<uint8_t>(reply[0] >> 6);
  data->version = static_cast<uint8_t>((reply[0] >> 3) & 0x07);
  data->mode = static_cast<uint8_t>(reply[0] & 0x07);
  data->stratum = reply[1];
  // Offset 24 is the originate field, where a server echoes the client's transmit timestamp; it is
  // compared with the cookie sent.
  data->recvck = bytecodec::GetBe64(reply + 24);
  data->receive = Timestamp(reply + 32);
  data->transmit = Timestamp(reply + 40);
  // The arrival time is taken here, after recv, so it serves as the fourth timestamp of the offset
  // formula.
  data->current = current_time(0.0);
}

void print_packet(const ntp_data* data) {
  NTP_LOG("status:     %u", data->status);
  NTP_LOG("version:    %u", data->version);
  NTP_LOG("mode:       %u", data->mode);
  NTP_LOG("stratum:    %u", data->stratum);
  NTP_LOG("originate:  %.6f", data->originate);
  NTP_LOG("receive:    %.6f", data->receive);
  NTP_LOG("transmit:   %.6f", data->transmit);
  NTP_LOG("current:    %.6f", data->current);
  NTP_LOG("xmitck:     0x%016llx", static_cast<unsigned long long>(data->xmitck));
  NTP_LOG("recvck:     0x%016llx", static_cast<unsigned long long>(data->recvck));
}

int write_packet(int sock, ntp_data* data) {
  // Every byte but the first is zero; only the transmit field at offset 40 is then set, to the
  // cookie.
  unsigned char packet[ntp::kPacketSize] = {kClientRequest};
  data->xmitck = NewCookie();
  bytecodec::PutBe64(packet + 40, data->xmitck);
  data->originate = current_time(0.0);
  const ssize_t sent = send(sock, packet, sizeof(packet), MSG_NOSIGNAL);
  if (sent < static_cast<ssize_t>(sizeof(packet))) {
    NTP_LOG("Unable to send NTP packet to server");
    return -1;
  }
  return 0;
}

// Returns 1 for any rejected packet and 0 with offset and error for an accepted one.
int judge_reply(ntp_data* data, const unsigned char* reply, size_t size, double* offset, double* error) {
  if (size < ntp::kPacketSize || size > ntp::kMaxReplySize) {
    NTP_LOG("Invalid NTP packet size, packet rejected");
    return 1;
  }
  unpack_ntp(data, reply);
  if (data->recvck != data->xmitck) {
    NTP_LOG("Invalid cookie received, packet rejected");
    return 1;
  }
  if (data->version < 1 || data->version > ntp::kVersion) {
    NTP_LOG("Received NTP version %u, need %u or lower", data->version, static_cast<unsigned>(ntp::kVersion));
    return 1;
  }
  if (data->mode != kServerMode) {
    NTP_LOG("Invalid NTP server mode, packet rejected");
    return 1;
  }
  if (data->stratum > kMaxStratum) {
    NTP_LOG("Invalid stratum received, packet rejected");
    return 1;
  }
  if (data->transmit == 0.0) {
    NTP_LOG("Server clock invalid, packet rejected");
    return 1;
  }
  // Standard offset ((T2-T1)+(T3-T4))/2. Example: originate 100.0, receive 105.1, transmit 105.2,
  // current 100.3 give a=5.1 and b=4.9, so offset 5.0 and error 0.2. Half the round trip, 0.15, is
  // smaller, so the error stays 0.2.
  const double a = data->receive - data->originate;
  const double b = data->transmit - data->current;
  *offset = (a + b) / 2.0;
  *error = a - b;
  const double roundTrip = (data->current - data->originate) / 2.0;
  if (*error < roundTrip) *error = roundTrip;
  return 0;
}

int read_packet(int sock, ntp_data* data, double* offset, double* error) {
  pollfd input{sock, POLLIN, 0};
  int ready;
  do {
    // Retries on EINTR. A timeout returns 1, which sync_ntp counts as a bad packet.
    ready = poll(&input, 1, static_cast<int>(ntp::kReplyWait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    NTP_LOG("select");
    return -1;
  }
  if (ready == 0) return 1;
  unsigned char reply[ntp::kMaxReplySize];
  const ssize_t received = recv(sock, reply, sizeof(reply), 0);
  if (received < 0) {
    NTP_LOG("Unable to receive NTP packet from server");
    return -1;
  }
  return judge_reply(data, reply, static_cast<size_t>(received), offset, error);
}

int sync_ntp(int sock, const sockaddr* addr, double* offset, double* error, const Clock& clock) {
  const Clock::SteadyTime start = clock.SteadyNow();
  double bestOffset = 0.0;
  // Starts at an hour, so the first good sample with a smaller error becomes the best.
  double bestError = kStartError;
  const socklen_t length = addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (connect(sock, addr, length) < 0) {
    NTP_LOG("Failed to connect to server");
    return -1;
  }
  int good = 0;
  int bad = 0;
  ntp_data data;
  auto result = [&] {
    *offset = bestOffset;
    *error = bestError;
    return good;
  };
  for (;;) {
    if (std::chrono::duration<double>(clock.SteadyNow() - start).count() > ntp::kBudgetSeconds) {
      NTP_LOG("Not enough valid responses received in time");
      return -1;
    }
    if (write_packet(sock, &data) != 0) return -1;
    double sampleOffset = 0.0;
    double sampleError = 0.0;
    const int read = read_packet(sock, &data, &sampleOffset, &sampleError);
    if (read < 0) return -1;
    if (read > 0) {
      ++bad;
      print_packet(&data);
      if (bad > ntp::kMaxBadPackets) {
        NTP_LOG("Too many bad or lost packets");
        return -1;
      }
    } else {
      ++good;
      // Compared with the best offset before this sample may replace it. The first good sample has
      // distance 0.
      const double distance = good == 1 ? 0.0 : std::fabs(sampleOffset - bestOffset);
      const double errorBefore = bestError;
      if (bestError > sampleError) {
        bestOffset = sampleOffset;
        bestError = sampleError;
      }
      // Two samples agree only when their offsets differ by no more than the sum of their errors.
      if (distance > errorBefore + sampleError) {
        NTP_LOG("Inconsistent times received from NTP server");
        return -1;
      }
      // Leap indicator 3 means the server's clock is unsynchronised, so the whole exchange is
      // dropped even after good samples.
      if (data.status == kAlarm) {
        NTP_LOG("Ignoring NTP server with alarm flag set");
        return -1;
      }
      if (bestError <= ntp::kGoodEnoughError) return result();
    }
    // Returns the good count with the best offset, which ntp_client needs above 0.
    if (good > ntp::kMaxGoodSamples) return result();
  }
}

void create_timeval(double offset, timeval* out, timeval* delta) {
  // Splits into floor seconds and non-negative microseconds. Example: offset -2.25 gives -3 s and
  // 750000 µs. Rounding up to 1000000 µs carries into the seconds.
  double whole = std::floor(offset);
  long long micros = std::llround((offset - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1.0;
    micros -= 1000000;
  }
  delta->tv_sec = static_cast<time_t>(whole);
  delta->tv_usec = static_cast<suseconds_t>(micros);
  const timeval now = BoardTimeval();
  out->tv_sec = now.tv_sec + delta->tv_sec;
  out->tv_usec = now.tv_usec + delta->tv_usec;
  // Both microsecond parts are below 1000000, so a single carry suffices.
  if (out->tv_usec >= 1000000) {
    out->tv_sec += 1;
    out->tv_usec -= 1000000;
  }
}

int set_time(timeval* tv, timeval* /*delta*/) {
  // Whole seconds, as every other time source sets them.
  const time_t seconds = tv->tv_sec + (tv->tv_usec >= 500000 ? 1 : 0);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr || !SetClockFromUtc(utc, nullptr)) {
    NTP_LOG("Could not set time of day");
    return -1;
  }
  std::tm local{};
  char text[64] = {};
  if (localtime_r(&seconds, &local) != nullptr) std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %Z", &local);
  NTP_LOG("%s", text);
  return 0;
}

// Returns 1 with `out` and `delta` filled for the first address whose sync accepts at least one
// sample, else 0. A resolution failure returns 0 without trying any address.
int ntp_client(const char* host, int family, timeval* out, timeval* delta, int /*unused*/, const Clock& clock) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host, "ntp", &hints, &found);
  if (resolved != 0) {
    NTP_LOG("%s: %s", host, gai_strerror(resolved));
    return 0;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char address[INET6_ADDRSTRLEN] = "?";
    const void* raw = entry->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    inet_ntop(entry->ai_family, raw, address, sizeof(address));
    NTP_LOG("name: %s ip: %s", host, address);
    UniqueFd sock(socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
    double offset = 0.0;
    double error = 0.0;
    const int accepted = sock.valid() ? sync_ntp(sock.get(), entry->ai_addr, &offset, &error, clock) : -1;
    if (accepted > 0) {
      NTP_LOG("accept: %d Correction: %.6f +/- %.6f", accepted, offset, error);
      create_timeval(offset, out, delta);
      return 1;
    }
    NTP_LOG("try the next address");
  }
  NTP_LOG("Unable to get a reasonable time estimate");
  return 0;
}

int RunNTPClient(char* server, const Clock& clock) {
  timeval time{};
  timeval delta{};
  // Only IPv4 addresses are asked for.
  if (ntp_client(server, AF_INET, &time, &delta, 0, clock) != 1) return 0;
  // Only a clock really set counts: a refused set leaves the next pass to
  // try again.
  return set_time(&time, &delta) == 0 ? 1 : 0;
}
