// A small SNTP client (NTP version 4 requests over UDP) that sets the clock
// from a server. The network manager calls RunNTPClient with the configured
// server name; 1 means the clock was set.
//
// One exchange sends requests and reads replies until a sample is precise
// enough (error 0.1 s or less), 25 good samples were taken, more than 25
// replies were bad or lost, two samples disagree, the server raises its
// alarm flag, or 15 s (steady clock) have passed. All times are seconds
// since 1 January 1900; local time is the board's wall clock.
//
// Every message reads "[<function>:<line>] :" and then its text.
#ifndef MAIN_KORA_NET_NTP_CLIENT_H_
#define MAIN_KORA_NET_NTP_CLIENT_H_

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "main/kora/base/clock.h"

// The client's view of one exchange.
struct ntp_data {
  uint8_t status = 0;   // leap indicator (bits 7-6 of reply byte 0)
  uint8_t version = 0;  // bits 5-3
  uint8_t mode = 0;     // bits 2-0
  uint8_t stratum = 0;  // byte 1
  double receive = 0;   // server receive timestamp (bytes 32-39)
  double transmit = 0;  // server transmit timestamp (bytes 40-47)
  double current = 0;   // local time when the reply was unpacked
  uint64_t recvck = 0;  // originate timestamp of the reply (bytes 24-31)
  double originate = 0; // local time when the request was sent
  uint64_t xmitck = 0;  // the random cookie sent as transmit timestamp
};

namespace ntp {
constexpr size_t kPacketSize = 48;
constexpr size_t kMaxReplySize = 68;
constexpr int kVersion = 4;
constexpr double kUnixEpochIn1900 = 2208988800.0;
constexpr std::chrono::milliseconds kReplyWait{600};
constexpr double kBudgetSeconds = 15.0;
constexpr int kMaxBadPackets = 25;
constexpr int kMaxGoodSamples = 24;
constexpr double kGoodEnoughError = 0.1;
}  // namespace ntp

// Asks `server` and, on an answer, sets the clock. 1 when the clock was
// set, 0 otherwise (clock untouched, or the set refused). `clock` measures
// the exchange's budget.
int RunNTPClient(char* server, const Clock& clock = Clock::System());
// Resolves `host` (service "ntp") and tries each address in turn. 1 with
// the corrected time in `out` and the correction in `delta`, else 0.
int ntp_client(const char* host, int family, timeval* out, timeval* delta, int unused,
               const Clock& clock = Clock::System());
// One exchange on the socket: the number of good samples, or -1.
int sync_ntp(int sock, const sockaddr* addr, double* offset, double* error, const Clock& clock = Clock::System());
// Sends a request with a fresh cookie: 0, or -1 when not all went out.
int write_packet(int sock, ntp_data* data);
// Waits up to 600 ms for a reply and judges it: 0 good (offset and error
// set), 1 bad or lost, -1 when the socket failed.
int read_packet(int sock, ntp_data* data, double* offset, double* error);
// Judges a received datagram of `size` bytes against the request in
// `data`: 0 good, 1 rejected (with its message).
int judge_reply(ntp_data* data, const unsigned char* reply, size_t size, double* offset, double* error);
// Reads the fields of a reply of at least 48 bytes into `data`.
void unpack_ntp(ntp_data* data, const unsigned char* reply);
// Local time plus `offset`, in seconds since 1900.
double current_time(double offset);
void print_packet(const ntp_data* data);
// `delta` := offset as whole seconds (toward minus infinity) and
// microseconds; `out` := now + delta, microseconds in 0..999999.
void create_timeval(double offset, timeval* out, timeval* delta);
// Sets the clock to `tv` (nearest whole second) through the one clock
// setter. 0 when it was set, -1 when the set was refused.
int set_time(timeval* tv, timeval* delta);

#endif  // MAIN_KORA_NET_NTP_CLIENT_H_
