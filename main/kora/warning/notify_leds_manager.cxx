/*
 * Shows a device state on the two status LEDs. SetLedState looks the state up in a table, stores
 * the pattern and period under the lock, marks a change and wakes the thread. Run waits on the
 * condition variable for a change, a stop or one period; a change is written at once, and a
 * blinking pattern is toggled on each period that passes without one. ledPerform derives the new
 * red/green pair from the last one and hands a copy to the driver request.
 */
#include "main/kora/warning/notify_leds_manager.h"

#include "main/kora/base/device_debug.h"
#include "main/kora/device/vexar_module.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSteadyPeriod{100};

struct StateRow {
  KORA_DEVICE_STATE state;
  KORA_LED_PATTERN pattern;
  milliseconds period;
  const char* text;  // printed when the state is set, or null
};

// A state missing from this table gets both LEDs off with the steady period.
const StateRow kStateRows[] = {
    {KORA_DEVICE_STATE_1, KORA_LED_ALL_ON, kSteadyPeriod, nullptr},
    {KORA_DEVICE_CALIBRATION, KORA_LED_RED_BLINK, milliseconds(1000), nullptr},
    {KORA_DEVICE_STATE_3, KORA_LED_GREEN_ON, kSteadyPeriod, nullptr},
    {KORA_DEVICE_DIAGNOSIS_FAIL, KORA_LED_RED_ON, kSteadyPeriod, nullptr},
    {KORA_DEVICE_BELOW_WARN_SPEED, KORA_LED_ALL_ON, kSteadyPeriod, nullptr},
    {KORA_DEVICE_STATE_6, KORA_LED_GREEN_ON, kSteadyPeriod, nullptr},
    {KORA_DEVICE_MONITORING, KORA_LED_GREEN_ON, kSteadyPeriod, nullptr},
    {KORA_DEVICE_CAL_NO_BOX, KORA_LED_RED_ON, kSteadyPeriod, "KORA_LED_CAL_NO_BOX KORA_LED_RED_ON"},
    {KORA_DEVICE_CAL_OK_BOX_NO_YAW_PITCH, KORA_LED_ALL_ON, kSteadyPeriod,
     "KORA_LED_CAL_OK_BOX_NO_YAW_PITCH KORA_LED_ALL_ON"},
    {KORA_DEVICE_CAL_OK_BOX_NO_ROLL, KORA_LED_RED_BLINK, milliseconds(50),
     "KORA_LED_CAL_OK_BOX_NO_ROLL KORA_LED_RED_BLINK"},
    {KORA_DEVICE_CAL_OK_BOX, KORA_LED_GREEN_ON, kSteadyPeriod, "KORA_LED_CAL_OK_BOX KORA_LED_GREEN_ON"},
};

bool IsBlinking(KORA_LED_PATTERN pattern) {
  return pattern == KORA_LED_ALL_BLINK || pattern == KORA_LED_RED_BLINK || pattern == KORA_LED_GREEN_BLINK;
}

uint32_t Toggled(uint32_t led) {
  return led == NotifyLedsManager::kLit ? NotifyLedsManager::kDark : NotifyLedsManager::kLit;
}

}  // namespace

NotifyLedsManager::NotifyLedsManager() : mLock("") { OnCreate(); }

NotifyLedsManager::~NotifyLedsManager() { OnDestroy(); }

int NotifyLedsManager::OnCreate() {
  SetClassname("notify_leds_manager");
  mModuleOpen = Module_Open() == 0;
  return 0;
}

void NotifyLedsManager::OnDestroy() {
  // The driver's node is shared with other managers: stop writing first,
  // then give up this user's share.
  ThreadStop();
  StopUntilExit();
  if (mModuleOpen) {
    mModuleOpen = false;
    Module_Close();
  }
}

void NotifyLedsManager::ThreadStop() {
  {
    std::lock_guard<Lock> lock(mLock);
    // The stop flag is set under the lock, so Run cannot test it and then miss the notify below.
    DeviceThread::ThreadStop();
  }
  mWake.notify_all();
}

void NotifyLedsManager::SetLedState(KORA_DEVICE_STATE state) {
  {
    std::lock_guard<Lock> lock(mLock);
    // Setting the current state again neither rewrites the LEDs nor restarts a blink.
    if (state == mState) return;
    mChanged = true;
    mState = state;
    mPattern = KORA_LED_ALL_OFF;
    mPeriod = kSteadyPeriod;
    for (const StateRow& row : kStateRows) {
      if (row.state != state) continue;
      mPattern = row.pattern;
      mPeriod = row.period;
      if (row.text != nullptr) DeviceDebug::Print(DeviceDebug::White, "%s%s\n", row.text, "");
    }
  }
  mWake.notify_all();
}

void NotifyLedsManager::Run() {
  std::unique_lock<Lock> lock(mLock);
  while (!IsStopping()) {
    // Returns early on a change or a stop, otherwise after mPeriod; for calibration that is 1000
    // ms, so the red LED toggles once a second.
    mWake.wait_for(lock, mPeriod, [this] { return mChanged || IsStopping(); });
    if (IsStopping()) return;
    if (mChanged) {
      mChanged = false;
      ledPerform();
    } else if (IsBlinking(mPattern)) {
      ledPerform();
    }
  }
}

void NotifyLedsManager::ledPerform() {
  LedValue& v = mValue;
  switch (mPattern) {
    case KORA_LED_ALL_ON: v = {kLit, kLit}; break;
    // Green copies red, so both blink in step even if they were out of step before.
    case KORA_LED_ALL_BLINK: v.red = Toggled(v.red); v.green = v.red; break;
    // The OFF patterns change one LED and keep the other as last written.
    case KORA_LED_RED_OFF: v.red = kDark; break;
    case KORA_LED_RED_ON: v = {kLit, kDark}; break;
    // Example: from {kLit, kLit} the first write gives {kDark, kDark}, the next {kLit, kDark}.
    case KORA_LED_RED_BLINK: v = {Toggled(v.red), kDark}; break;
    case KORA_LED_GREEN_OFF: v.green = kDark; break;
    case KORA_LED_GREEN_ON: v = {kDark, kLit}; break;
    case KORA_LED_GREEN_BLINK: v = {kDark, Toggled(v.green)}; break;
    default: v = {kDark, kDark}; break;
  }
  // The driver gets a copy, so mValue keeps the computed pair whatever the request does with its
  // argument.
  LedValue argument = v;
  Vexar_IOCTL(VEXAR_IOC_LED_PATTERN, &argument);
}

KORA_DEVICE_STATE NotifyLedsManager::GetLedState() {
  std::lock_guard<Lock> lock(mLock);
  return mState;
}

KORA_LED_PATTERN NotifyLedsManager::GetPattern() {
  std::lock_guard<Lock> lock(mLock);
  return mPattern;
}

std::chrono::milliseconds NotifyLedsManager::GetPeriod() {
  std::lock_guard<Lock> lock(mLock);
  return mPeriod;
}

NotifyLedsManager::LedValue NotifyLedsManager::GetValue() {
  std::lock_guard<Lock> lock(mLock);
  return mValue;
}
