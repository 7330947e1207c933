#include "vistra/substream_receiver.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>

namespace {
// A read that keeps failing is reported every this many failures.
constexpr uint32_t kFailureReportEvery = 30000;
}  // namespace

SubstreamReceiver::SubstreamReceiver(int key, long type) : mKey(key), mType(type) { Open(); }

void SubstreamReceiver::Open() {
  mId = msgget(mKey, IPC_CREAT | substream::kQueueMode);
  if (mId < 0) std::printf("[MEDIA SERVER] msgget fail\n");
}

size_t SubstreamReceiver::Receive(substream::Message& message) {
  if (mId < 0) Open();
  if (mId < 0) return 0;
  // MSG_NOERROR: a message longer than the body is cut and taken, never
  // left at the head of the queue where it would stop every later read.
  const ssize_t received = msgrcv(mId, &message, sizeof(message.body), mType, IPC_NOWAIT | MSG_NOERROR);
  if (received >= 0) {
    if (mReopening) {
      std::printf("[MEDIA SERVER] queue %d read again (id %d)\n", mKey, mId);
      mReopening = false;
    }
    return static_cast<size_t>(received);
  }
  const int error = errno;
  if (error == ENOMSG) return 0;
  if (error == EIDRM || error == EINVAL) {
    // kora7 removed the queue at stream-off and makes a new one at the next
    // stream-on: the same key, another id.
    if (!mReopening) std::printf("[MEDIA SERVER] queue %d (id %d) was removed: reopening it by key\n", mKey, mId);
    mReopening = true;
    Open();
    return 0;
  }
  if (++mFailures >= kFailureReportEvery) {
    std::printf("[MEDIA SERVER] msgrcv fail[%d] errno [%d] %d \n", mId, error, mFailures);
    mFailures = 0;
  }
  return 0;
}
