/*
 * Drives the vibration motor by writing its LED-class attributes; each write is one command text
 * given to the sender, which by default runs it through a new DeviceRunner. On selects the timer
 * trigger and sets delay_off, then delay_on. Off selects none, and the ZUNA shot calls select
 * oneshot and write invert.
 */
#include "main/kora/warning/notify_vibrator.h"

#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "platform/path_root.h"

namespace {

constexpr char kVibratorFolder[] = "/sys/class/leds/vibrator/";

void SendThroughRunner(const std::string& command) {
  DeviceRunner runner;
  runner.RunCommand(command.c_str());
}

}  // namespace

NotifyVibrator::NotifyVibrator() : NotifyVibrator(&SendThroughRunner, Clock::System()) {}

NotifyVibrator::NotifyVibrator(CommandSender sender, const Clock& clock) : mSender(std::move(sender)), mClock(clock) {
  OnCreate();
}

int NotifyVibrator::OnCreate() {
  SetClassname("NotifyVibrator");
  return 0;
}

void NotifyVibrator::Write(const char* attribute, const std::string& value) {
  const std::string path = PathRoot::Resolve(std::string(kVibratorFolder) + attribute);
  // The attribute path is resolved under the platform root and shell-quoted; the value goes in as
  // given.
  mSender("cmdsystemecho " + value + " > " + ShellQuote(path));
}

// Only the trigger name needs quoting here; every other value is a number from std::to_string.
void NotifyVibrator::Trigger(const DeviceString& name) { Write("trigger", ShellQuote(name)); }

void NotifyVibrator::Set(bool on) { Trigger(on ? "timer" : "none"); }

void NotifyVibrator::SetZUNAMode(bool on) { Set(on); }

void NotifyVibrator::Pulse(uint32_t on, uint32_t off) {
  Write("delay_off", std::to_string(off));
  Write("delay_on", std::to_string(on));
}

void NotifyVibrator::On(uint32_t on, uint32_t off) {
  Set(true);
  Pulse(on, off);
}

void NotifyVibrator::Off() { Set(false); }

void NotifyVibrator::ZUNAPulse(uint32_t on, uint32_t off) {
  Write("delay_off", std::to_string(off));
  // The pause runs on the caller's thread through mClock.
  mClock.SleepFor(kZunaPulseGap);
  Write("delay_on", std::to_string(on));
}

void NotifyVibrator::ZUNAOn(uint32_t on, uint32_t off) {
  SetZUNAMode(true);
  ZUNAPulse(on, off);
}

void NotifyVibrator::ZUNAShot() {
  Trigger("oneshot");
  Write("invert", std::to_string(1));
}

void NotifyVibrator::ZUNAOff(int /*unused*/) {
  Trigger("oneshot");
  Write("invert", std::to_string(0));
}
