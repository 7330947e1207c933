/*
 * Handles the interlock daemon's requests. Registration and table reads are answered from the
 * local component table. The master's cycles connect to each registered component to announce
 * interlock-done and to check that it is alive, removing components that do not answer. Most other
 * requests are relayed: the frame goes to the legacy server at mTimings.relayHost and its reply
 * goes back to the client socket, with file replies streamed from disk after AllowedFile checks
 * the path. Replies are built in byte vectors as the raw _commonheader bytes, big-endian fields,
 * then the kEtx trailer. mRegistrationMutex keeps registration and FinishInformCycle from
 * interleaving.
 */
#include "interlock/interlock_api_interlock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "interlock/common/interlock_frame_assembler.h"
#include "interlock/common/interlock_log.h"
#include "interlock/interlock_relay_reply.h"
#include "main/kora/base/byte_codec.h"
#include "platform/board_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The alive count an answer restores.
constexpr int32_t kAliveCount = interlock::kAliveCountOnAdd;

// Copies the header's in-memory bytes as they stand, so whatever byte order its setters stored is
// what goes on the wire.
void AppendHeader(Bytes* out, const _commonheader& header) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  out->insert(out->end(), bytes, bytes + sizeof(header));
}

// Most significant byte first: 9 becomes 00 00 00 09.
void AppendBe32(Bytes* out, uint32_t value) {
  uint8_t bytes[4];
  bytecodec::PutBe32(bytes, value);
  out->insert(out->end(), bytes, bytes + 4);
}

void AppendEtx(Bytes* out) { out->insert(out->end(), interlock::kEtx, interlock::kEtx + interlock::kEtxSize); }

void FormatIPv4(uint32_t hostOrder, char* out, size_t size) {
  std::snprintf(out, size, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF, (hostOrder >> 8) & 0xFF,
                hostOrder & 0xFF);
}

// The peer's IPv4 address in host order: an IPv4 peer as it is, an IPv6
// peer by the text after its last ':' (a mapped IPv4 address); 0 when there
// is none.
uint32_t PeerAddress(int sock) {
  sockaddr_storage peer{};
  socklen_t size = sizeof(peer);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return 0;
  if (peer.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
  if (peer.ss_family != AF_INET6) return 0;
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof(text)) == nullptr) {
    return 0;
  }
  const char* last = std::strrchr(text, ':');
  in_addr v4{};
  if (last == nullptr || inet_pton(AF_INET, last + 1, &v4) != 1) return 0;
  return ntohl(v4.s_addr);
}

void SetReceiveTimeout(int sock, std::chrono::milliseconds bound) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us; a failed setsockopt is not reported.
  tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// One receive (EINTR retried); the count, 0 when closed, -1 on failure.
ssize_t ReceiveOnce(int sock, void* buf, size_t size) {
  for (;;) {
    const ssize_t count = recv(sock, buf, size, 0);
    // Only an interrupted receive is retried; a time-out from SO_RCVTIMEO comes back as -1 like
    // any other failure.
    if (count < 0 && errno == EINTR) continue;
    return count;
  }
}

// Receives exactly `size` bytes; false when the peer closed or failed first.
bool ReceiveAll(int sock, uint8_t* buf, size_t size) {
  size_t have = 0;
  while (have < size) {
    const ssize_t count = ReceiveOnce(sock, buf + have, size - have);
    // Both a closed peer (0) and a failure (-1) end the read, leaving the buffer only partly
    // filled.
    if (count <= 0) return false;
    have += static_cast<size_t>(count);
  }
  return true;
}

// The wall clock as the decimal number YYYYMMDDhhmmss (local time).
uint64_t LocalTimeStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(BoardClock().WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1; each field is multiplied
  // by its decimal position so the digits never overlap.
  return (uint64_t(local.tm_year) + 1900) * 10000000000ull + uint64_t(local.tm_mon + 1) * 100000000ull +
         uint64_t(local.tm_mday) * 1000000ull + uint64_t(local.tm_hour) * 10000ull + uint64_t(local.tm_min) * 100ull +
         uint64_t(local.tm_sec);
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
  // The steady clock keeps wall-clock changes out of the measured time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

InterlockAPIINTERLOCK::InterlockAPIINTERLOCK(const InterlockTimings& timings) : mTimings(timings) {}

int InterlockAPIINTERLOCK::Send(const void* data, size_t len, int sock) const {
  // A descriptor of 0 counts as no socket, just as a negative one does.
  if (sock <= 0 || data == nullptr || SendMSG(sock, data, len) != 1) {
    InterlockLog::Print("Interlcok TCP Send Error\n");
    return 0;
  }
  return 1;
}

// --- Registration and table ---

int InterlockAPIINTERLOCK::Interlock_Res_Inform_LocalDevice(const unsigned char* frame, int total, int sock) {
  _commonpacket request;
  if (total <= 0 || convertBuff2Packet(frame, static_cast<size_t>(total), &request) != 1) return 0;

  Bytes reply;
  {
    // The lock covers the table add and the flag reset together, so FinishInformCycle cannot set
    // the flag to true between the new entry and its reset.
    std::lock_guard<std::mutex> lock(mRegistrationMutex);
    // The model is the request's source id divided by 1000, e.g. source 3001 gives model 3.
    const uint32_t id = createComponentID(static_cast<_model_type>(request.header.src() / 1000));
    InterlockLog::Print("src %d dst %d\n", static_cast<int>(getOwnComponentID()), static_cast<int>(id));
    _componentTable entry;
    entry.id = id;
    entry.ip = PeerAddress(sock);
    entry.calib = InterlockRelayReply::RegistrationCalib(frame, static_cast<size_t>(total));
    addComponentTable(entry);

    _commonheader header;
    // Length 9 is the 4-byte status and the device-type byte, plus 4 more, as in the other
    // builders here (12 is an 8-byte stamp plus 4, 5 is one flag byte plus 4).
    MakeResHeaderPacket(&header, request, 9);
    header.set_dst(id);
    AppendHeader(&reply, header);
    AppendBe32(&reply, 0);
    reply.push_back(static_cast<uint8_t>(getDevType()));
    AppendEtx(&reply);
    // The next interlock-done cycle tells the new component.
    setInformFlag(false);
  }
  if (sock <= 0 || SendMSG(sock, reply.data(), reply.size()) != 1) {
    InterlockLog::Print("Interlock_Res_Inform_LocalDevice Interlcok TCP Send Error\n");
    return 0;
  }
  return 1;
}

int InterlockAPIINTERLOCK::Interlock_Res_Read_InterlockTable(const unsigned char* frame, int total, int sock) {
  _commonpacket request;
  if (total <= 0 || convertBuff2Packet(frame, static_cast<size_t>(total), &request) != 1) return 0;
  std::vector<_componentTable> table = ComponentTable();
  // The count goes out as a single byte, so at most 255 entries are sent and the rest are left
  // out.
  if (table.size() > UINT8_MAX) table.resize(UINT8_MAX);

  Bytes reply;
  _commonheader header;
  // Ten bytes per entry (id, ip, calib, info_done) plus the fixed 9: three entries give 39.
  MakeResHeaderPacket(&header, request, static_cast<uint32_t>(10 * table.size() + 9));
  AppendHeader(&reply, header);
  AppendBe32(&reply, 0);
  reply.push_back(static_cast<uint8_t>(table.size()));
  for (const _componentTable& entry : table) {
    AppendBe32(&reply, entry.id);
    AppendBe32(&reply, entry.ip);
    reply.push_back(entry.calib);
    reply.push_back(entry.info_done);
  }
  AppendEtx(&reply);
  // Unlike Send, a failure here is not logged; SendMSG's result is returned as it is.
  return SendMSG(sock, reply.data(), reply.size());
}

// --- Master's cycles ---

int InterlockAPIINTERLOCK::AskComponent(uint32_t ip, const Bytes& request, Bytes* answer) const {
  char address[16];
  FormatIPv4(ip, address, sizeof(address));
  InterlockSock component;
  // -1 means not connected and differs from 0, which means connected but no answer; the cycles
  // below treat the two differently.
  if (component.Connect(address, mTimings.componentPort, static_cast<long>(mTimings.connectTimeout.count())) != 1) {
    return -1;
  }
  SetReceiveTimeout(component.GetSock(), mTimings.replyTimeout);
  if (SendMSG(component.GetSock(), request.data(), request.size()) != 1) return 0;
  answer->assign(interlock::kChunkSize, 0);
  // One receive only: the answer is whatever first arrives, up to kChunkSize bytes; a close or
  // failure leaves it empty and the result 0.
  const ssize_t count = ReceiveOnce(component.GetSock(), answer->data(), answer->size());
  answer->resize(count > 0 ? static_cast<size_t>(count) : 0);
  return static_cast<int>(answer->size());
}

int InterlockAPIINTERLOCK::Interlock_Req_Inform_InterlockDone() {
  int cursor = 0;
  _componentTable entry{};
  bool confirmed = false;
  while (getNextComponentTable(&cursor, &entry) == 1) {
    char address[16];
    FormatIPv4(entry.ip, address, sizeof(address));
    InterlockLog::Print("connect ip : [%s]\n", address);
    // Confirmed entries are only logged; the done message goes to entries not yet confirmed.
    if (entry.info_done != 0) continue;

    Bytes request;
    _commonheader header;
    MakeReqHeader(&header, interlock::kInformInterlockDone, interlock::kEtxSize, entry.id);
    AppendHeader(&request, header);
    AppendEtx(&request);
    Bytes answer;
    const int count = AskComponent(entry.ip, request, &answer);
    // An unreachable component keeps its entry and is asked again in a later cycle.
    if (count < 0) continue;  // not reachable now: tried again next cycle
    InterlockLog::Print("Interlock Done send Connect IP : [%X] iD : [%06d]!!! \n", entry.ip,
                        static_cast<int>(entry.id));
    if (count == 0) {
      InterlockLog::Print("remove app flag\n");
      // Connected but silent counts as gone: the entry is removed.
      delComponentTable(entry);
      continue;
    }
    // The source id is read only when the answer is at least as long as DstComponentID's offset; a
    // shorter answer gives 0, which fails the check below.
    const uint32_t sender = answer.size() >= offsetof(_commonheader, DstComponentID)
                                ? bytecodec::GetBe32(answer.data() + offsetof(_commonheader, SrcComponentID))
                                : 0;
    if (sender != entry.id) {
      delComponentTable(entry);
      continue;
    }
    InterlockLog::Print("sender : %d, table dest : %d\n", static_cast<int>(sender), static_cast<int>(entry.id));
    if (IsPhone(entry.id)) setSmartPhoneState(true);
    SetInfoDone(entry.id);
    confirmed = true;
  }
  // InformWakeUp runs once after the whole pass, and only when at least one entry was confirmed in
  // it.
  if (confirmed) InformWakeUp();
  return 0;
}

// The flag ends true only when every entry is confirmed; an empty table also gives true.
void InterlockAPIINTERLOCK::FinishInformCycle() {
  std::lock_guard<std::mutex> lock(mRegistrationMutex);
  bool allDone = true;
  for (const _componentTable& entry : ComponentTable()) allDone = allDone && entry.info_done != 0;
  setInformFlag(allDone);
}

int InterlockAPIINTERLOCK::Interlock_Req_Check_Keepalive() {
  int cursor = 0;
  _componentTable entry{};
  bool failedBefore = false;
  while (getNextComponentTable(&cursor, &entry) == 1) {
    // Only confirmed components are polled; unconfirmed ones are left to the interlock-done cycle.
    if (entry.info_done == 0) {
      InterlockLog::Print("Check Info Doen %ld\n", static_cast<long>(entry.id));
      continue;
    }
    char address[16];
    FormatIPv4(entry.ip, address, sizeof(address));
    InterlockLog::Print("sub connect ip : [%s]\n", address);

    Bytes request;
    _commonheader header;
    // Length 12 is the 8-byte time stamp plus the 4 trailer bytes of this request.
    MakeReqHeader(&header, interlock::kCheckKeepalive, 12, entry.id);
    AppendHeader(&request, header);
    uint8_t stamp[8];
    bytecodec::PutBe64(stamp, LocalTimeStamp());
    request.insert(request.end(), stamp, stamp + sizeof(stamp));
    AppendEtx(&request);
    Bytes answer;
    if (AskComponent(entry.ip, request, &answer) > 0) {
      // An answer restores the count only while no earlier entry of this
      // cycle failed.
      if (!failedBefore) setComponentAlive(entry.id, kAliveCount);
      continue;
    }
    failedBefore = true;
    // Every failed check lowers the count, even after an earlier success; at 0 or below the entry
    // is removed and, for a phone, the relay is told it left.
    const int32_t remain = decComponentAlive(entry.id);
    InterlockLog::Print("Component ID[%06d] Alive remain count : [%d]\n", static_cast<int>(entry.id),
                        static_cast<int>(remain));
    if (remain > 0) continue;
    delComponentTable(entry);
    if (IsPhone(entry.id)) setSmartPhoneState(false);
  }
  return 0;
}

// Tells the legacy server the phone state in one byte; no reply is read and a failed send is not
// reported.
void InterlockAPIINTERLOCK::setSmartPhoneState(bool connected) {
  Bytes request;
  _commonheader header;
  MakeReqHeader(&header, interlock::kSetSmartPhoneState, 5, getOwnComponentID());
  AppendHeader(&request, header);
  request.push_back(connected ? 1 : 0);
  AppendEtx(&request);
  InterlockSock kora;
  if (!ConnectRelay(&kora)) return;
  SendMSG(kora.GetSock(), request.data(), request.size());
}

// --- Relay ---

bool InterlockAPIINTERLOCK::ConnectRelay(InterlockSock* kora) const {
  if (kora->Connect(mTimings.relayHost, mTimings.relayPort, static_cast<long>(mTimings.connectTimeout.count())) == 1) {
    return true;
  }
  InterlockLog::Print("legacy server %s:%d not reachable\n", mTimings.relayHost, mTimings.relayPort);
  return false;
}

bool InterlockAPIINTERLOCK::Exchange(InterlockSock& kora, const unsigned char* frame, size_t total,
                                     Bytes* reply) const {
  // The reply buffer is sized to kMaxPlainReply; PlainWanted, given the bytes so far, yields the
  // total still wanted, so the loop keeps reading until that total is reached.
  if (SendMSG(kora.GetSock(), frame, total) != 1) return false;
  reply->assign(InterlockRelayReply::kMaxPlainReply, 0);
  size_t have = 0;
  while (have < InterlockRelayReply::PlainWanted(reply->data(), have)) {
    const size_t wanted = InterlockRelayReply::PlainWanted(reply->data(), have);
    const ssize_t count = ReceiveOnce(kora.GetSock(), reply->data() + have, wanted - have);
    // A close or time-out keeps the partial reply; it is still passed on when at least one byte
    // came.
    if (count <= 0) break;
    have += static_cast<size_t>(count);
  }
  reply->resize(have);
  return have > 0;
}

// Closes the legacy connection before answering the client, so a slow client does not keep it
// open.
int InterlockAPIINTERLOCK::Relay(const unsigned char* frame, int total, int sock) {
  InterlockSock kora;
  Bytes reply;
  if (total <= 0 || !ConnectRelay(&kora) || !Exchange(kora, frame, static_cast<size_t>(total), &reply)) return 0;
  kora.Close();
  return Send(reply.data(), reply.size(), sock);
}

int InterlockAPIINTERLOCK::Interlock_Res_Login(const unsigned char* f, int t, int s) { return Relay(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_Logout(const unsigned char* f, int t, int s) { return Relay(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_Check_Calibration(const unsigned char* f, int t, int s) {
  return Relay(f, t, s);
}
int InterlockAPIINTERLOCK::Interlock_Res_Write_VehicleFile(const unsigned char* f, int t, int s) {
  return Relay(f, t, s);
}
int InterlockAPIINTERLOCK::Interlock_Res_SpeedCorrection(const unsigned char* f, int t, int s) {
  return Relay(f, t, s);
}
int InterlockAPIINTERLOCK::Interlock_Res_Read_DeviceVersion(const unsigned char* f, int t, int s) {
  return Relay(f, t, s);
}
int InterlockAPIINTERLOCK::Interlock_Res_Read_SerialNumber(const unsigned char* f, int t, int s) {
  return Relay(f, t, s);
}
int InterlockAPIINTERLOCK::Interlock_Res_LivePlay(const unsigned char* f, int t, int s) { return Relay(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_LiveDone(const unsigned char* f, int t, int s) { return Relay(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_PlaySound(const unsigned char* f, int t, int s) { return Relay(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_Diagnosis(const unsigned char* f, int t, int s) { return Relay(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_Write_Conf(const unsigned char* f, int t, int s) { return Relay(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_Restore(const unsigned char* f, int t, int s) { return Relay(f, t, s); }

int InterlockAPIINTERLOCK::Interlock_Res_Read_Conf(const unsigned char* frame, int total, int sock) {
  InterlockLog::Print("packet's size to send to legacy  : [%d] \n", total);
  return Relay(frame, total, sock);
}

int InterlockAPIINTERLOCK::Interlock_Res_DoRecord(const unsigned char* frame, int total, int sock) {
  InterlockSock kora;
  Bytes reply;
  if (total <= 0 || !ConnectRelay(&kora) || !Exchange(kora, frame, static_cast<size_t>(total), &reply)) return 0;
  InterlockLog::Print("sub daemon send dorecord\n");
  kora.Close();
  return Send(reply.data(), reply.size(), sock);
}

int InterlockAPIINTERLOCK::Interlock_Res_Update(const unsigned char* frame, int total, int sock) {
  InterlockLog::Print("#1 packet's size to send to legacy  : [%d] \n", total);
  const auto relayStart = std::chrono::steady_clock::now();
  InterlockSock kora;
  Bytes reply;
  if (total <= 0 || !ConnectRelay(&kora) || !Exchange(kora, frame, static_cast<size_t>(total), &reply)) return 0;
  kora.Close();
  // The relay and the client send are timed separately so the log shows which one took the time.
  InterlockLog::Print("#1 Interlock_Res_Update Time Check %lld \n", MillisecondsSince(relayStart));
  const auto sendStart = std::chrono::steady_clock::now();
  const int sent = Send(reply.data(), reply.size(), sock);
  InterlockLog::Print("#2 Interlock_Res_Update Time Check %lld \n", MillisecondsSince(sendStart));
  return sent;
}

// Keeps one legacy connection for a series of requests and ends with 1 when the client closes,
// sends a frame that is not complete, is larger than the first request, or has another message
// type.
int InterlockAPIINTERLOCK::Interlock_Res_Read_VehicleSignal(const unsigned char* frame, int total, int sock) {
  InterlockSock kora;
  if (total <= 0 || !ConnectRelay(&kora)) return 0;
  // The first request fixes the size of the ones that follow; each further
  // request is read whole (the layer's assembler) before it goes on.
  const auto firstSize = static_cast<uint32_t>(total);
  Bytes request(frame, frame + total);
  for (;;) {
    Bytes reply;
    if (!Exchange(kora, request.data(), request.size(), &reply)) return 0;
    if (Send(reply.data(), reply.size(), sock) != 1) return 0;

    uint8_t chunk[interlock::kChunkSize];
    InterlockFrameAssembler assembler;
    while (assembler.state() == InterlockFrameAssembler::State::kIncomplete) {
      const ssize_t count = ReceiveOnce(sock, chunk, sizeof(chunk));
      // Closed or failed client socket: the series ends normally.
      if (count <= 0) return 1;
      assembler.Feed(chunk, static_cast<size_t>(count));
    }
    if (assembler.state() != InterlockFrameAssembler::State::kComplete || assembler.bytes().size() > firstSize ||
        assembler.bytes()[offsetof(_commonheader, APIMsgType)] != interlock::kReadVehicleSignal) {
      return 1;
    }
    request = assembler.bytes();
  }
}

// Like Relay, but the reply names a file that is streamed to the client instead of being sent as
// it is.
int InterlockAPIINTERLOCK::RelayFile(const unsigned char* frame, int total, int sock) {
  InterlockSock kora;
  Bytes reply;
  if (total <= 0 || !ConnectRelay(&kora) || !Exchange(kora, frame, static_cast<size_t>(total), &reply)) return 0;
  kora.Close();
  return UploadFile(reply.data(), reply.size(), sock);
}

int InterlockAPIINTERLOCK::Interlock_Res_RecList(const unsigned char* f, int t, int s) { return RelayFile(f, t, s); }
int InterlockAPIINTERLOCK::Interlock_Res_Download_Video(const unsigned char* f, int t, int s) {
  return RelayFile(f, t, s);
}
int InterlockAPIINTERLOCK::Interlock_Res_Log(const unsigned char* f, int t, int s) { return RelayFile(f, t, s); }

int InterlockAPIINTERLOCK::UploadFile(const unsigned char* reply, size_t size, int sock) {
  InterlockRelayReply::FileReply parsed;
  if (!InterlockRelayReply::ParseFileReply(reply, size, &parsed)) {
    InterlockLog::Print("file reply of %zu bytes not understood\n", size);
    return 0;
  }
  // Only the file this type may send; opened once, sized from the open file.
  const std::string path = InterlockRelayReply::AllowedFile(parsed.header.APIMsgType, parsed.path);
  // O_CLOEXEC keeps the descriptor out of any program started from this process.
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  uint64_t fileSize = 0;
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) <= UINT32_MAX - 8u) {
    fileSize = static_cast<uint64_t>(info.st_size);
  } else {
    if (fd >= 0) close(fd);
    fd = -1;
    InterlockLog::Print("stat() %s: %s\n", parsed.path.c_str(),
                        path.empty() ? "not a file this request may send" : std::strerror(errno));
  }
  // Closes the file on every return below, including the error returns in the send loop.
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};

  _commonheader header = parsed.header;
  // Length is the file size plus 8: a 1000-byte file gives 1008; a refused file gives 8 with no
  // body.
  header.set_length(static_cast<uint32_t>(fileSize + 8));
  Bytes head;
  AppendHeader(&head, header);
  // A refused file whose legacy status was 0 is reported as kFileRefused; any other legacy status
  // is kept.
  AppendBe32(&head, fd < 0 && parsed.status == 0 ? InterlockRelayReply::kFileRefused : parsed.status);
  if (Send(head.data(), head.size(), sock) != 1) return 0;

  uint8_t piece[kPieceSize];
  uint64_t sent = 0;
  while (fd >= 0 && sent < fileSize) {
    // Each read asks for at most one piece and never past fileSize, so a file that grew after
    // fstat cannot send more than Length declared.
    const ssize_t count = read(fd, piece, static_cast<size_t>(std::min<uint64_t>(sizeof(piece), fileSize - sent)));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // The file shrank under us: the client cannot get what Length
      // promised, so the connection ends here.
      InterlockLog::Print("file %s ended after %llu of %llu bytes\n", path.c_str(),
                          static_cast<unsigned long long>(sent), static_cast<unsigned long long>(fileSize));
      return 0;
    }
    if (Send(piece, static_cast<size_t>(count), sock) != 1) return 0;
    sent += static_cast<uint64_t>(count);
  }
  return Send(interlock::kEtx, interlock::kEtxSize, sock);
}

// The legacy header is read whole and FaceIdLength checks its Length and gives the body size; the
// body is read in kPieceSize steps, the legacy connection is closed, then header and body go to
// the client in pieces.
int InterlockAPIINTERLOCK::Interlock_Res_CMD_FaceID(const unsigned char* frame, int total, int sock) {
  InterlockSock kora;
  if (total <= 0 || !ConnectRelay(&kora)) return 0;
  if (SendMSG(kora.GetSock(), frame, static_cast<size_t>(total)) != 1) return 0;
  uint8_t header[interlock::kHeaderSize];
  uint32_t length = 0;
  if (!ReceiveAll(kora.GetSock(), header, sizeof(header))) return 0;
  if (!InterlockRelayReply::FaceIdLength(header, sizeof(header), &length)) {
    InterlockLog::Print("CMD_FaceID reply Length %u refused\n", bytecodec::GetBe32(header + offsetof(_commonheader, Length)));
    return 0;
  }
  Bytes body(length);
  for (size_t have = 0; have < body.size();) {
    const size_t step = std::min(kPieceSize, body.size() - have);
    if (!ReceiveAll(kora.GetSock(), body.data() + have, step)) return 0;
    have += step;
  }
  kora.Close();
  if (Send(header, sizeof(header), sock) != 1) return 0;
  for (size_t from = 0; from < body.size(); from += kPieceSize) {
    if (Send(body.data() + from, std::min(kPieceSize, body.size() - from), sock) != 1) return 0;
  }
  return 1;
}

int InterlockAPIINTERLOCK::DisplayConf(const void* /*record*/) {
  // The daemon relays configuration records without reading them.
  InterlockLog::Print("===== CONFIG =====\n%s\n", "");
  InterlockLog::Print("===== CONFIG DONE =====\n%s\n", "");
  return 0;
}
