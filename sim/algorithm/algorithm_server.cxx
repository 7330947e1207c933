/*
 * Simulates the vision-algorithm service over a Unix stream socket for one client at a time. Open
 * binds the socket and writes the PID file, Run polls the stop pipe together with either the
 * listener or the client, and Receive decodes packets and hands each request to Handle, which
 * replies with the same sequence and id. Image data never travels on the socket: requests name
 * offsets into a System V shared segment attached on Create. InputImage analyses the slot there,
 * copies snapshots into the segment and queues a setup or result callback. Callbacks go out only
 * after the reply, and only while a thread-set request has marked processing as running.
 */
#include "sim/algorithm/algorithm_server.h"

#include <errno.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "platform/path_root.h"

namespace {
// Request identifiers the simulation acts on.
constexpr uint16_t kInitialize = 0x00;
constexpr uint16_t kCreate = 0x01;
constexpr uint16_t kDestroy = 0x02;
constexpr uint16_t kIsProcessing = 0x03;
constexpr uint16_t kGetVersion = 0x04;
constexpr uint16_t kGetLastErrorCode = 0x05;
constexpr uint16_t kGetLastErrorData = 0x06;
constexpr uint16_t kGetProcessFlags = 0x07;
constexpr uint16_t kGetResultSetup = 0x08;
constexpr uint16_t kGetResultDSM = 0x09;
constexpr uint16_t kGetFacePartsPoints = 0x0a;
constexpr uint16_t kGetSnapshot = 0x0b;
constexpr uint16_t kRequestFeature = 0x21;
constexpr uint16_t kSetInputImage = 0x39;
constexpr uint16_t kThreadSet = 0x3a;
constexpr uint16_t kThreadClear = 0x3b;
constexpr uint16_t kRequestFaceIds = 0x3e;
constexpr uint16_t kSetVehicleWord = 0x16;
constexpr uint16_t kSetTestMode = 0x38;
// The active-speed requests and the R[0] bit of the feature each gates.
struct ActiveSpeedRequest {
  uint16_t id;
  uint32_t event;
};
constexpr ActiveSpeedRequest kActiveSpeeds[] = {
    {0x24, 0x2},    // drowsiness: eyes closed
    {0x26, 0x4},    // distraction
    {0x2d, 0x100},  // head down
    {0x30, 0x8},    // yawn
    {0x32, 0x10},   // phone
    {0x34, 0x20},   // smoking
    {0x36, 0x40},   // seat belt
};
constexpr uint16_t kCallbackSetup = 63;
constexpr uint16_t kCallbackResult = 64;
constexpr uint16_t kCallbackFaceId = 65;

// The top 16 bits of a packet's command hold one of these kinds and the low 16 bits the request or
// callback id; e.g. a reply to request 0x39 has command 0x20039.
constexpr uint32_t kRequest = 1;
constexpr uint32_t kReply = 2;
constexpr uint32_t kCallback = 3;

constexpr char kVersion[] = "kora7 simulated algorithm 1.0";
// Bytes per face-id entry, as ReadFaceIdCount checks them after the 4-byte count header.
constexpr size_t kFaceIdEntry = 4228;
constexpr int kMaxFaces = 200;

// Snapshot kinds: the feature mask bit and the result bits that store a
// frame under it; the last kind takes every other event.
struct SnapshotKind {
  uint32_t mask;
  uint32_t events;
};
// Order matters: SnapshotOffset takes the first kind whose mask bit is set, and kind k's frame
// lives at kSnapshotArea + k * kFrameSize.
constexpr SnapshotKind kSnapshotKinds[AlgorithmServer::kSnapshots] = {
    {0x10, 0x4},                   // distraction
    {0x100, 0x8},                  // yawn
    {0x1000, 0x10},                // phone
    {0x2000, 0x20},                // smoking
    {0x8000000, 0x1 | 0x2 | 0x40 | 0x80 | 0x100},  // others
};

// Values go out little-endian, four bytes each.
std::vector<uint8_t> Word(uint32_t value) {
  std::vector<uint8_t> data(4);
  bytecodec::PutLe32(data.data(), value);
  return data;
}

template <typename T, size_t N>
std::vector<uint8_t> Words(const std::array<T, N>& words) {
  std::vector<uint8_t> data(4 * N);
  for (size_t i = 0; i < N; ++i) bytecodec::PutLe32(data.data() + 4 * i, static_cast<uint32_t>(words[i]));
  return data;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("algorithm: ", stdout);
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(args);
}
}  // namespace

AlgorithmServer::AlgorithmServer(const Clock& clock)
    : mSocketPath(PathRoot::Resolve(kSocketPath)),
      mPidPath(PathRoot::Resolve(kPidFile)),
      mAnalysis(clock) {}

AlgorithmServer::~AlgorithmServer() { Close(); }

bool AlgorithmServer::Open() {
  sockaddr_un address = {};
  // sun_path needs room for the terminating zero, hence the >= test.
  if (mSocketPath.size() >= sizeof(address.sun_path)) {
    Log("socket path too long: %s", mSocketPath.c_str());
    return false;
  }
  mListenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mListenFd < 0) {
    Log("socket: %s", strerror(errno));
    return false;
  }
  const int one = 1;
  setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, mSocketPath.c_str(), mSocketPath.size() + 1);
  // A socket file left in place would make bind fail, so it is removed first.
  unlink(mSocketPath.c_str());
  // Access is narrowed to the owner; if any of the three steps fails, mListenFd stays open for
  // Close to clean up.
  if (bind(mListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(mSocketPath.c_str(), 0600) != 0 || listen(mListenFd, 4) != 0) {
    Log("cannot serve %s: %s", mSocketPath.c_str(), strerror(errno));
    return false;
  }
  FILE* pid = std::fopen(mPidPath.c_str(), "w");
  if (pid == nullptr) {
    Log("cannot write %s: %s", mPidPath.c_str(), strerror(errno));
    return false;
  }
  std::fprintf(pid, "%d\n", static_cast<int>(getpid()));
  std::fclose(pid);
  Log("serving %s (pid %d)", mSocketPath.c_str(), static_cast<int>(getpid()));
  return true;
}

void AlgorithmServer::Close() {
  if (mClientFd >= 0) close(mClientFd);
  mClientFd = -1;
  // The socket and PID files are removed only when a listening socket was created.
  if (mListenFd >= 0) {
    close(mListenFd);
    unlink(mSocketPath.c_str());
    unlink(mPidPath.c_str());
  }
  mListenFd = -1;
  Detach();
}

int AlgorithmServer::Run(int stopFd) {
  while (true) {
    // While a client is connected the listener is not polled, so a second client waits in the
    // backlog until the first leaves.
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {mClientFd >= 0 ? mClientFd : mListenFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Log("poll: %s", strerror(errno));
      break;
    }
    // A stop byte wins over pending client data.
    if (fds[0].revents) break;
    if (fds[1].revents == 0) continue;
    if (mClientFd < 0) {
      Accept();
    } else if (!Receive()) {
      DropClient("client left");
    }
  }
  Log("ending");
  Close();
  return 0;
}

void AlgorithmServer::Accept() {
  const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  mClientFd = fd;
  // Each new client starts with an empty packet reader and cleared running, capture and face-id
  // flags, so half a packet or the running state of a previous client does not carry over.
  mReader = SimPacketReader();
  mRunning = false;
  mCapturePending = false;
  mFaceIdAsked = false;
  Log("client connected");
}

void AlgorithmServer::DropClient(const char* why) {
  Log("%s", why);
  close(mClientFd);
  mClientFd = -1;
  mRunning = false;
  // Dropping the client also detaches the segment, so the next client must send Create again.
  Detach();
}

bool AlgorithmServer::Receive() {
  uint8_t buffer[65536];
  const ssize_t count = recv(mClientFd, buffer, sizeof(buffer), 0);
  // An interrupted recv keeps the client; zero (the peer closed) or an error drops it.
  if (count < 0 && errno == EINTR) return true;
  if (count <= 0) return false;
  // Feed fails when a packet announces a length over the reader's limit, and the client is then
  // dropped.
  if (!mReader.Feed(buffer, static_cast<size_t>(count))) {
    Log("packet length over the limit");
    return false;
  }
  SimPacket request;
  while (mClientFd >= 0 && mReader.Next(&request)) {
    // Packets that are not requests are consumed and logged, never answered.
    if (request.Kind() != kRequest) {
      Log("packet of kind %u ignored", request.Kind());
      continue;
    }
    Handle(request);
  }
  return true;
}

void AlgorithmServer::Send(const SimPacket& packet) {
  const std::vector<uint8_t> bytes = packet.Encode();
  size_t sent = 0;
  while (sent < bytes.size() && mClientFd >= 0) {
    const ssize_t count = send(mClientFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    // On a send error the rest of the packet is dropped without closing the client.
    if (count <= 0) return;
    sent += static_cast<size_t>(count);
  }
}

void AlgorithmServer::Reply(const SimPacket& request, const std::vector<uint8_t>& data) {
  SimPacket reply;
  reply.sequence = request.sequence;
  // The reply echoes the request's sequence and id, with kind kReply in the top half.
  reply.command = (kReply << 16) | request.Id();
  reply.data = data;
  Send(reply);
}

void AlgorithmServer::Callback(uint16_t id, const std::vector<uint8_t>& data) {
  SimPacket callback;
  // Callbacks are not tied to a request, so only the kind and id are filled in.
  callback.command = (kCallback << 16) | id;
  callback.data = data;
  Send(callback);
}

bool AlgorithmServer::Attach() {
  if (mSegment != nullptr) return true;
  // Size 0 with no flags only looks up an existing segment and fails if none has this key.
  const int id = shmget(kSegmentKey, 0, 0);
  if (id < 0) {
    Log("shmget: %s", strerror(errno));
    return false;
  }
  shmid_ds info = {};
  // A smaller segment would let slot and snapshot offsets run past its end, so it is refused.
  if (shmctl(id, IPC_STAT, &info) != 0 || info.shm_segsz < kSegmentSize) {
    Log("segment missing or too small");
    return false;
  }
  void* address = shmat(id, nullptr, 0);
  // shmat signals failure with (void*)-1, not null.
  if (address == reinterpret_cast<void*>(-1)) {
    Log("shmat: %s", strerror(errno));
    return false;
  }
  mSegment = static_cast<uint8_t*>(address);
  return true;
}

void AlgorithmServer::Detach() {
  if (mSegment != nullptr) shmdt(mSegment);
  mSegment = nullptr;
}

void AlgorithmServer::Handle(const SimPacket& request) {
  // Missing words read as 0, so a short payload never reads past its data; e.g. a 4-byte payload
  // gives word(1) == 0.
  auto word = [&request](size_t index) -> uint32_t {
    return request.data.size() >= 4 * (index + 1) ? bytecodec::GetLe32(request.data.data() + 4 * index) : 0;
  };
  switch (request.Id()) {
    case kInitialize:
      Reply(request, Word(1));
      return;
    case kCreate:
      Reply(request, Word(Attach() ? 1 : 0));
      return;
    case kDestroy:
      Detach();
      Reply(request, {});
      return;
    case kIsProcessing:
      // Answers a single zero byte, not a four-byte word, so processing is never reported busy.
      Reply(request, {0});
      return;
    case kGetVersion:
      // The version string is sent without its terminating zero.
      Reply(request, std::vector<uint8_t>(kVersion, kVersion + sizeof(kVersion) - 1));
      return;
    case kGetLastErrorCode:
    case kGetLastErrorData:
    case kGetProcessFlags:
      Reply(request, Word(0));
      return;
    case kGetResultSetup:
      Reply(request, std::vector<uint8_t>(mSetup.begin(), mSetup.end()));
      return;
    case kGetResultDSM:
      Reply(request, Words(mAnalysis.Result()));
      return;
    case kGetFacePartsPoints:
      Reply(request, Words(DriverAnalysis::FaceParts()));
      return;
    case kGetSnapshot:
      // word(0) is a feature mask, and the reply is the segment offset of that kind's last stored
      // snapshot.
      Reply(request, Word(SnapshotOffset(word(0))));
      return;
    case kRequestFeature:
      // The next face-capture frame with a face in view answers this with a setup callback.
      mCapturePending = true;
      Reply(request, {});
      return;
    case kRequestFaceIds:
      mFaceIdSize = word(0);
      Reply(request, {});
      return;
    case kThreadSet:
      mRunning = true;
      Reply(request, {});
      // The face-id callback is sent once per client, after the reply, and only when the announced
      // size fits the area and the segment is attached. The area is zeroed first so a stale dump
      // is not counted.
      if (!mFaceIdAsked && mFaceIdSize > 0 && mFaceIdSize <= kFaceIdAreaSize && mSegment != nullptr) {
        // Ask once for the registered drivers.
        mFaceIdAsked = true;
        std::memset(mSegment + kFaceIdArea, 0, mFaceIdSize);
        Callback(kCallbackFaceId, Word(static_cast<uint32_t>(kFaceIdArea)));
      }
      return;
    case kThreadClear:
      mRunning = false;
      Reply(request, {});
      return;
    case kSetInputImage: {
      std::vector<SimPacket> callbacks;
      // The reply goes before the callbacks, so the client first learns whether the frame was
      // accepted (1) or refused (0).
      Reply(request, Word(InputImage(request.data, &callbacks)));
      for (const SimPacket& callback : callbacks) Send(callback);
      return;
    }
    case kSetVehicleWord:
      mAnalysis.SetVehicleWord(word(0));
      Reply(request, {});
      return;
    case kSetTestMode:
      mAnalysis.SetTestMode(word(0) != 0);
      Reply(request, {});
      return;
    default:
      // Any other id gets an empty reply; only ids listed in kActiveSpeeds change the analysis.
      for (const ActiveSpeedRequest& gate : kActiveSpeeds) {
        if (gate.id == request.Id()) mAnalysis.SetActiveSpeed(gate.event, static_cast<int32_t>(word(0)));
      }
      Reply(request, {});
      return;
  }
}

void AlgorithmServer::ReadFaceIdCount() {
  if (!mFaceIdAsked || mSegment == nullptr) return;
  const uint8_t* dump = mSegment + kFaceIdArea;
  const uint16_t count = bytecodec::GetLe16(dump);
  // The count is accepted only when it is written twice with equal values, is at most 200, and its
  // entries fit the announced size; e.g. count 2 needs 4 + 2*4228 = 8460 bytes. Anything else
  // counts as no registered faces.
  const bool valid = count == bytecodec::GetLe16(dump + 2) && count <= kMaxFaces &&
                     4 + count * kFaceIdEntry <= mFaceIdSize;
  mAnalysis.SetRegisteredFaces(valid ? count : 0);
}

uint32_t AlgorithmServer::InputImage(const std::vector<uint8_t>& data, std::vector<SimPacket>* callbacks) {
  // The payload is offset, frame number and flags, as three little-endian words; a short payload
  // or a detached segment is answered with 0.
  if (data.size() < 12 || mSegment == nullptr) return 0;
  const uint32_t offset = bytecodec::GetLe32(data.data());
  const uint32_t frame = bytecodec::GetLe32(data.data() + 4);
  const uint32_t flags = bytecodec::GetLe32(data.data() + 8);
  // The offset must be the start of one of kSlots slots: with stride S, offset 2S is slot 2 and
  // S+1 is refused.
  if (offset % kSlotStride != 0 || offset / kSlotStride >= kSlots) {
    Log("frame %u: offset %u is not a slot", frame, offset);
    return 0;
  }
  // Registered faces are refreshed from the face-id dump before each analysis.
  ReadFaceIdCount();
  const uint8_t* image = mSegment + offset;
  mAnalysis.Analyse(image, flags);
  StoreSnapshots(image);
  const auto& mark = mAnalysis.Mark();
  // The monotonic time lets the board's benchmark pair the frame with the
  // camera's frame log (capture to result).
  Log("frame %u slot %u mark %d R0 0x%x at %.6f", frame, offset / static_cast<uint32_t>(kSlotStride),
      mark ? static_cast<int>(mark->sequence) : -1, static_cast<unsigned>(mAnalysis.Result()[0]),
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  // Without a running thread the frame is still analysed and its snapshots stored, but no callback
  // is sent.
  if (!mRunning) return 1;

  SimPacket callback;
  callback.command = (kCallback << 16);
  // Camera setup takes precedence over face capture, and plain frames get a result callback; setup
  // and capture results are kept in mSetup for a later GetResultSetup.
  if (flags & DriverAnalysis::kCameraSetup) {
    mSetup = mAnalysis.SetupResult();
    callback.command |= kCallbackSetup;
    callbacks->push_back(callback);
  } else if (flags & DriverAnalysis::kFaceCapture) {
    // A capture frame sends a callback only when a capture was requested and a face is in view;
    // otherwise it stays silent and the request stays pending.
    if (mCapturePending && mAnalysis.FaceInView()) {
      mCapturePending = false;
      mSetup = mAnalysis.CaptureResult();
      callback.command |= kCallbackSetup;
      callbacks->push_back(callback);
    }
  } else {
    callback.command |= kCallbackResult;
    callbacks->push_back(callback);
  }
  return 1;
}

void AlgorithmServer::StoreSnapshots(const uint8_t* frame) {
  const uint32_t shown = mAnalysis.ShownEvents();
  for (int kind = 0; kind < kSnapshots; ++kind) {
    if (shown & kSnapshotKinds[kind].events) {
      // One frame can be stored under several kinds at once.
      std::memcpy(mSegment + kSnapshotArea + kind * kFrameSize, frame, kFrameSize);
    }
  }
}

uint32_t AlgorithmServer::SnapshotOffset(uint32_t mask) const {
  // A mask that matches no kind, including 0, falls back to the last kind.
  int kind = kSnapshots - 1;
  for (int k = 0; k < kSnapshots; ++k) {
    if (mask & kSnapshotKinds[k].mask) {
      kind = k;
      break;
    }
  }
  return static_cast<uint32_t>(kSnapshotArea + kind * kFrameSize);
}
