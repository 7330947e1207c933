/*
 * Waits for the eth0 link, binds the server port, then accepts clients until stopped, setting I/O
 * timeouts on each and handing it to InterlockClientThreads. Each client thread feeds received
 * chunks into a frame assembler until the frame is complete or rejected. A complete frame is
 * passed by type to the API object's handler; a receive error is answered with an error frame
 * built for the frame's type. The API object comes from an ApiSource, by default the device
 * manager singleton's handle. LegacyReadyState probes kora7's server by connecting and sending one
 * byte.
 */
#include "interlock/interlock_sock_manager.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interlock/common/interlock_frame.h"
#include "interlock/common/interlock_frame_assembler.h"
#include "interlock/common/interlock_log.h"
#include "interlock/interlock_api_interlock.h"
#include "interlock/interlock_device_manager.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/base/singleton.h"

namespace {

constexpr int kListenWaitMs = 100;
constexpr unsigned kAcceptRetryMs = 10;
constexpr unsigned kLinkCheckMs = 1000;

// The error frame of a type: its status and Length.
struct ErrorReply {
  uint32_t status;
  uint32_t length;
};

// For a received header of `type` announcing `length`.
ErrorReply ErrorReplyOf(int type, uint32_t length) {
  // Length counts everything after the 19-byte header. For example, type 8 gives 19 + 9 = 28
  // bytes: header, status 1010, one zero byte and a 4-byte end mark.
  switch (type) {
    case 2: case 3: case 10: return {101, 9};
    case 6: case 15: return {101, 13};
    case 8: return {1010, 9};
    case 11: return {101, 12};
    case 13: return {1012, 8};
    case 14: return {101, 16};
    case 16: return {101, 264};
    case 19: return {1007, 12};
    case 20: return {1002, 8};
    case 21: case 27: return {1001, 8};
    case 23: return {101, 524};
    case 24: return {1003, 24};
    case 25: return {1008, 8};
    case 26: return {1005, 9};
    case 28: return {2005, 28};
    case 5: case 7: case 9: case 12: case 17: case 18: case 22: return {101, 8};
    default:  // 0, 1, 4 and above 28
      // Returns 102 only when the received header announced Length 8, otherwise 101.
      return {length == 8 ? 102u : 101u, 8};
  }
}

void SetIoTimeouts(int sock, std::chrono::milliseconds bound) {
  timeval tv{};
  // For example, 2500 ms becomes tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

InterlockAPIINTERLOCK* DeviceManagerApi() {
  // Returns null while the device manager or its API object does not exist; ExcutePacket2API then
  // drops the frame.
  InterlockDeviceManager* devices = Singleton<InterlockDeviceManager>::Peek();
  return devices != nullptr ? devices->getInterlockAPIHandle() : nullptr;
}

}  // namespace

InterlockSockManager::InterlockSockManager() : InterlockSockManager(&DeviceManagerApi, InterlockTimings()) {}

InterlockSockManager::InterlockSockManager(ApiSource api, const InterlockTimings& timings)
    : mApi(std::move(api)), mTimings(timings), mClients(timings.maxClients) {}

InterlockSockManager::~InterlockSockManager() { StopUntilExit(); }

void InterlockSockManager::ThreadStop() { InterlockThread::ThreadStop(); }

void InterlockSockManager::Run() {
  while (!IsStopping() && InterlockSock::InterfaceInfo("eth0", IF_LINK) != InterlockSock::kLinkUp) {
    InterlockLog::Print("IF STATUS DOWN!!\n");
    Sleep(kLinkCheckMs);
  }
  InterlockSock server;
  if (IsStopping() || server.Bind(mTimings.serverPort) != 1) {
    if (!IsStopping()) InterlockLog::Print("Server Ready Error!!!! \n");
    return;
  }
  while (!IsStopping()) {
    // With every client place taken, later clients wait in the backlog.
    if (!mClients.WaitForRoom(std::chrono::milliseconds(kListenWaitMs))) continue;
    auto client = std::make_unique<InterlockSock>();
    if (client->Accept(server.GetSock(), kListenWaitMs) != 1) {
      Sleep(kAcceptRetryMs);
      continue;
    }
    // The timeouts make recv on a silent client fail, so its thread ends instead of holding a
    // place forever.
    SetIoTimeouts(client->GetSock(), mTimings.clientIoTimeout);
    mClients.Start(std::move(client), [this](InterlockSock* sock) { clientFunction(sock); });
  }
  // Stop shuts down and joins every client before the server socket goes out of scope.
  mClients.Stop();
}

void InterlockSockManager::clientFunction(InterlockSock* client) {
  if (client == nullptr) {
    InterlockLog::Print("Interlock sub pSock Error \n");
    return;
  }
  InterlockFrameAssembler assembler;
  std::vector<uint8_t> chunk(interlock::kChunkSize);
  while (assembler.state() == InterlockFrameAssembler::State::kIncomplete) {
    const ssize_t count = recv(client->GetSock(), chunk.data(), chunk.size(), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count == 0) return;  // the client closed: nothing to answer
    // A receive timeout from SO_RCVTIMEO also lands here. The error frame is built from whatever
    // bytes were assembled so far.
    if (count < 0) {
      const int error = errno;
      InterlockLog::Print("Recv Error %d socket %d\n", static_cast<int>(count), client->GetSock());
      InterlockLog::Print("errno %d\n", error);
      InterlockLog::Print("%s\n", std::strerror(error));
      SendError(client->GetSock(), static_cast<int>(assembler.bytes().size()), assembler.bytes().data());
      return;
    }
    assembler.Feed(chunk.data(), static_cast<size_t>(count));
  }
  // A rejected frame gets no reply at all.
  if (assembler.state() == InterlockFrameAssembler::State::kRejected) {
    InterlockLog::Print("request refused (%s) socket %d\n", assembler.reason(), client->GetSock());
    return;
  }
  ExcutePacket2API(assembler.bytes().data(), static_cast<int>(assembler.bytes().size()), client->GetSock());
}

void InterlockSockManager::ExcutePacket2API(const unsigned char* frame, int total, int sock) {
  InterlockAPIINTERLOCK* api = mApi ? mApi() : nullptr;
  // A whole header is needed before the type byte can be read.
  if (api == nullptr || frame == nullptr || total < static_cast<int>(interlock::kHeaderSize)) return;
  const int type = frame[offsetof(_commonheader, APIMsgType)];
  InterlockLog::Print("sub Interlock _header.APIMsgType : [%d]\n", type);
  // Types outside this set are dropped without any reply.
  if (type == interlock::kCheckLocalDevice || type == interlock::kInformLocalDevice ||
      (type >= interlock::kInformInterlockDone && type <= interlock::kLastMsgType)) {
    api->CallResHandler(type, frame, total, sock);
  }
}

int InterlockSockManager::SendError(int sock, int received, const unsigned char* frame) {
  _commonheader header{};
  std::memcpy(header.Stx, interlock::kStx, sizeof(header.Stx));
  header.Direction = interlock::kResponse;
  ErrorReply reply{};
  // For example, with fewer than 19 bytes received, the reply is type 0xFF, status 101 and Length
  // 8, a 27-byte message.
  if (received < static_cast<int>(interlock::kHeaderSize) || frame == nullptr) {
    InterlockLog::Print("Packet Recv Fail %d \n", received);
    header.APIMsgType = 0xFF;
    reply = {101, 8};
  } else {
    header.APIMsgType = frame[offsetof(_commonheader, APIMsgType)];
    reply = ErrorReplyOf(header.APIMsgType, bytecodec::GetBe32(frame + offsetof(_commonheader, Length)));
  }
  header.set_length(reply.length);

  // The buffer is zero-filled, so any bytes between the status and the end mark go out as zero.
  std::vector<uint8_t> message(interlock::kHeaderSize + reply.length, 0);
  std::memcpy(message.data(), &header, sizeof(header));
  bytecodec::PutBe32(message.data() + interlock::kHeaderSize, reply.status);
  std::memcpy(message.data() + message.size() - interlock::kEtxSize, interlock::kEtx, interlock::kEtxSize);

  InterlockLog::Print("Send Error!\n");
  std::string hex;
  for (uint8_t byte : message) {
    char text[4];
    // Each byte prints as at most "ff " plus a terminator, which fits the 4-byte buffer.
    std::snprintf(text, sizeof(text), "%x ", byte);
    hex += text;
  }
  InterlockLog::Print("%s\n", hex.c_str());
  InterlockLog::Print("Type %d Len %d Sum Len %d \n", header.APIMsgType, static_cast<int>(reply.length),
                      static_cast<int>(reply.length + interlock::kHeaderSize));
  size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. The loop resends the rest after a
    // partial send.
    const ssize_t count = send(sock, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      InterlockLog::Print("Error MSG Send Error %d\n", static_cast<int>(count));
      return 0;
    }
    sent += static_cast<size_t>(count);
  }
  return 1;
}

int InterlockSockManager::LegacyReadyState() { return LegacyReadyState(InterlockTimings()); }

int InterlockSockManager::LegacyReadyState(const InterlockTimings& timings) {
  InterlockSock kora;
  if (kora.Connect(timings.relayHost, timings.relayPort, static_cast<long>(timings.probeConnectTimeout.count())) != 1) {
    return 0;
  }
  const unsigned char ready = '0';
  // Makes up to probeTries attempts, probeGap ms apart, and returns 1 at the first one-byte send
  // that succeeds.
  for (int left = timings.probeTries; left > 0; --left) {
    if (send(kora.GetSock(), &ready, 1, MSG_NOSIGNAL) == 1) {
      InterlockLog::Print("Send Ok %d \n", left - 1);
      return 1;
    }
    Sleep(static_cast<unsigned>(timings.probeGap.count()));
  }
  return 0;
}
