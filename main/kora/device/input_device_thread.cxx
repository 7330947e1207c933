/*
 * Runs a poll loop on one input descriptor. Each round waits at most one period and hands readable
 * input to the subclass's OnReceive. On an error event it logs once and sleeps a period. With no
 * device the descriptor stays -1, which poll ignores, so each round only times out.
 */
#include "main/kora/device/input_device_thread.h"

#include <poll.h>

#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_input.h"
#include "platform/device_nodes.h"

InputDeviceThread::InputDeviceThread(const char* source, std::chrono::milliseconds period, const Clock& clock)
    : mSource(source), mPeriod(period), mClock(clock) {}

InputDeviceThread::~InputDeviceThread() { Close(); }

int InputDeviceThread::Open(DeviceString name) {
  // Any descriptor held before is closed first, so reopening never leaks one.
  Close();
  mFd = DC_OpenInputDevice(name);
  return mFd;
}

void InputDeviceThread::Close() {
  if (mFd < 0) return;
  DeviceNodes::Close(mFd);
  mFd = -1;
}

void InputDeviceThread::Run() {
  while (!mStop.load()) {
    pollfd entry = {mFd, POLLIN | POLLERR, 0};
    const int ready = poll(&entry, 1, static_cast<int>(mPeriod.count()));
    // Checked again after the wait, so a stop takes effect within one period and no last OnReceive
    // runs.
    if (mStop.load()) break;
    if (ready <= 0) continue;
    if ((entry.revents & POLLIN) != 0) {
      // New input ends an outage, so the next error event is logged again.
      mErrorLogged.store(false);
      OnReceive();
    } else if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // Said once per outage; the next period polls again instead of
      // spinning on an event that stays set.
      if (!mErrorLogged.exchange(true)) {
        DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                           "%s:%s:%d: error: communication error%s\n", mSource, "Run", __LINE__, "");
      }
      mClock.SleepFor(mPeriod);
    }
  }
}
