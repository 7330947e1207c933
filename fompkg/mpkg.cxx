/*
 * Forwards the mpkg entry points to the DeviceCan and DeviceMicom singletons. It also writes
 * micro-controller results into the shared state board, doing nothing where no board exists.
 */
#include "fompkg/mpkg.h"

#include <chrono>
#include <thread>

#include "fompkg/device_can.h"
#include "fompkg/device_micom.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

namespace {
fompkg::DeviceCan& Can() { return android::Singleton<fompkg::DeviceCan>::getInstance(); }
fompkg::DeviceMicom& Micom() { return android::Singleton<fompkg::DeviceMicom>::getInstance(); }
// 12340 mV is stored as 1234 hundredths of a volt; the integer division drops the last digit.
constexpr unsigned kMillivoltsPerHundredth = 10;
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
}  // namespace

void mpkgCanStart() { Can().run("DeviceCan", 0, 0); }

void mpkgTxStart(bool on) { Can().CanTxStart(on); }

void mpkgCanRefresh() {
  fompkg::DeviceCan& can = Can();
  if (can.LooperEmpty()) return;
  can.SendMessage(fompkg::DeviceCan::kRefreshMessage);
}

void mpkgSetSpeedFactor() { Can().SetSpeedFactor(); }

void mpkgSetRpmFactor() { Can().SetRpmFactor(); }

void mpkgCanSocketOpen() { Can().OpenBus(); }

void mpkgCanSocketClose() { Can().CloseSocketCanRaw(); }

void mpkgMicomStart() { Micom().run("DeviceMicom", 0, 0); }

void mpkgMicomUpdate() { Micom().SendMessage(fompkg::DeviceMicom::kMsgUpdate); }

void mpkgImgUpdate(bool start) {
  fompkg::DeviceMicom& micom = Micom();
  if (start) {
    micom.run("DeviceMicom", 0, 0);
    return;
  }
  if (!micom.isRunning()) return;
  // Both waits share one 2 s deadline and poll every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  const auto waitWhile = [&](const auto& busy) {
    while (busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kStopPoll);
  };
  // A thread just started takes its message once its looper exists.
  waitWhile([&] { return micom.isRunning() && !micom.Serving(); });
  // If the thread still does not serve by the deadline, no stop message is sent.
  if (!micom.Serving()) return;
  // The thread itself closes its port and ends, so nothing of it is used
  // from here while it runs.
  android::vexar::LThread::SendMessage(&micom, android::vexar::LThread::kStopMessage);
  // Returns when the thread has ended or the deadline has passed, without telling which.
  waitWhile([&] { return micom.isRunning(); });
}

void mpkgSuperCapOff(int ms) { Micom().SuperCapOff(ms); }

void mpkgMicomRequestReboot() { Micom().Reboot(); }

void mpkgMicomSetVersion(int major, int minor) {
  if (SharedData* board = SharedManager::Board()) board->SetMicomVersion(major, minor);
}

void mpkgMicomSetPowerInfo(unsigned millivolts, unsigned ignition) {
  SharedData* board = SharedManager::Board();
  if (board == nullptr) return;
  board->PowerVoltage.store(millivolts / kMillivoltsPerHundredth);
  // Any nonzero ignition is stored as 1.
  board->Ignition.store(ignition != 0 ? 1 : 0);
}

void mpkgMicomSetUpdateStatus(int status) {
  if (SharedData* board = SharedManager::Board()) board->SetMCU_UpdateStatus(status);
}
