/*
 * Runs a background thread that polls a System V message queue for request-type messages, records
 * each decoded request under a mutex, and answers it with the reply-type messages the script
 * returns, after the optional delay. Requests() copies that record under the same mutex, so a test
 * can read it while the thread keeps serving. The destructor sets the stop flag and joins, and
 * both wait loops check that flag. SendRaw and QueuedMessages are static and reach the same queue
 * key without a running peer.
 */
#include "tests/main/kora/system/queue_peer.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>

namespace {
// IPC_CREAT makes the queue if it is missing, readable and writable by the owner only; every call
// resolves the same key to the same queue.
int Queue() { return msgget(DeviceRunnerMessage::kQueueKey, IPC_CREAT | 0600); }
}  // namespace

// The thread starts here, so it relies on mThread being declared after every member that Serve
// reads, which the class declaration provides.
QueuePeer::QueuePeer(Script script, std::chrono::milliseconds delay)
    : mScript(std::move(script)), mDelay(delay), mThread([this] { Serve(); }) {}

QueuePeer::~QueuePeer() {
  mStop = true;
  mThread.join();
}

std::vector<DeviceRunnerMessage> QueuePeer::Requests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequests;
}

void QueuePeer::Serve() {
  const int queue = Queue();
  DeviceRunnerQueueBuffer buffer;
  while (!mStop) {
    // IPC_NOWAIT keeps the loop returning to the stop check; MSG_NOERROR truncates a longer body
    // to kBodySize instead of failing the receive.
    const ssize_t received = msgrcv(queue, &buffer, DeviceRunnerMessage::kBodySize,
                                    DeviceRunnerMessage::kRequestType, IPC_NOWAIT | MSG_NOERROR);
    if (received < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    DeviceRunnerMessage request;
    DecodeDeviceRunnerMessage(buffer, static_cast<size_t>(received), &request);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRequests.push_back(request);
    }
    const std::vector<std::string> answers = mScript(request);
    if (mDelay.count() > 0) std::this_thread::sleep_for(mDelay);
    for (const std::string& text : answers) {
      DeviceRunnerMessage answer;
      answer.type = DeviceRunnerMessage::kReplyType;
      answer.text = text;
      DeviceRunnerQueueBuffer out;
      EncodeDeviceRunnerMessage(answer, &out);
      // A full queue is retried every millisecond, but only until stop is set, so the destructor's
      // join cannot hang on a reader that never comes.
      while (msgsnd(queue, &out, DeviceRunnerMessage::kBodySize, IPC_NOWAIT) != 0 && !mStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
}

bool QueuePeer::SendRaw(const void* body, size_t size) {
  DeviceRunnerQueueBuffer buffer = {};
  buffer.mtype = DeviceRunnerMessage::kReplyType;
  // The length is clamped to the body's capacity, so an oversized `size` sends a truncated message
  // rather than overrunning the buffer.
  const size_t length = size < sizeof(buffer.body) ? size : sizeof(buffer.body);
  std::memcpy(buffer.body, body, length);
  return msgsnd(Queue(), &buffer, length, IPC_NOWAIT) == 0;
}

long QueuePeer::QueuedMessages() {
  // No IPC_CREAT here, so asking about a missing queue returns -1 instead of creating one.
  const int queue = msgget(DeviceRunnerMessage::kQueueKey, 0);
  if (queue < 0) return -1;
  msqid_ds info;
  if (msgctl(queue, IPC_STAT, &info) != 0) return -1;
  return static_cast<long>(info.msg_qnum);
}
