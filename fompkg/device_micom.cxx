/*
 * Runs the Micom link on a looper thread. readyToRun opens the port or reuses an open one, issues
 * the version, time and product requests and watches the port, whose readable data onEvent passes
 * to PutPacket. The thread loop alternates one idle poll with either a firmware-transfer step or
 * one Micom pass, and in factory-test mode adds a super-capacitor command to each pass. Messages
 * posted from other threads arrive through the looper and become power requests or commands, and
 * mServing marks the span in which this run's looper accepts them.
 */
#include "fompkg/device_micom.h"

#include <utils/Looper.h>

#include <chrono>

#include "main/kora/base/device_debug.h"
#include "main/kora/device/vexar_module.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

ANDROID_SINGLETON_STATIC_INSTANCE(fompkg::DeviceMicom);

namespace fompkg {

DeviceMicom::DeviceMicom() : DeviceMicom(Clock::System(), MicomService::Device()) {}

DeviceMicom::DeviceMicom(const Clock& clock, MicomService& service) : Micom(clock, service) {}

DeviceMicom::~DeviceMicom() = default;

android::status_t DeviceMicom::readyToRun() {
  const int fd = IsOpen() ? PortFd() : Open(kPort);
  // The three requests are issued before the open result is checked.
  SendCommand(kCmdVersion, 0);
  SendCommand(kCmdTime, 0);
  SendCommand(kCmdProduct, 0);
  mPollTimeout = kPollTimeoutMs;
  if (fd < 0) {
    DeviceDebug::Print(DeviceDebug::Default, "Micom Open Error%s\n", "");
    return -19;  // -ENODEV: the thread does not run
  }
  LThread::readyToRun();
  getLooper()->addFd(fd, 0, android::Looper::EVENT_INPUT, LThread::eventReceiver, this);
  // Raised only after addFd, so a caller waiting on Serving knows its messages reach this run's
  // looper.
  mServing.store(true);
  return 0;
}

bool DeviceMicom::threadLoop() {
  while (!exitPending()) {
    Idle();
    if (exitPending()) break;
    if (mTransfer.running()) {
      mTransfer.Process();
    } else {
      ProcessMicom();
    }
    SharedData* board = SharedManager::Board();
    if (board != nullptr && board->GetServiceOperationMode() == SERVICE_STATE_FACTORY_TEST) {
      SendCommand(kCmdSuperCap, 0);
    }
  }
  // Lowered when the loop ends; returning false then stops the thread.
  mServing.store(false);
  return false;
}

void DeviceMicom::onEvent(int fd, int /*events*/, void* /*data*/) {
  if (fd == PortFd()) PutPacket();
}

void DeviceMicom::onMessage(int what) {
  switch (what) {
    case kMsgShutdown:
      mPower.SetPendingRequest(MicomPower::kShutdown);
      break;
    case kMsgReboot:
      mPower.SetPendingRequest(MicomPower::kReboot);
      break;
    case kMsgSleepVoltage:
      SetSleepVoltage();
      break;
    case kMsgTime:
      SendTime();
      break;
    case kMsgUpdate:
      Update();
      break;
    case kMsgCommand11:
      SendCommand(kCmdMessage5, 0);
      break;
    case kMsgCommandReboot:
      SendCommand(kCmdReboot, 0);
      break;
    case kMsgCommandTransferReboot:
      SendCommand(kCmdTransferReboot, 0);
      break;
    case kStopMessage:
      if (PortFd() >= 0 && !LooperEmpty()) getLooper()->removeFd(PortFd());
      OnDestroy();
      break;
    default:
      break;
  }
}

void DeviceMicom::Reboot() { SendMessage(mTransfer.running() ? kMsgCommandTransferReboot : kMsgCommandReboot); }

void DeviceMicom::SuperCapOff(int ms) {
  DeviceDebug::Print(DeviceDebug::Default, "Super Cap Off %d \n%s\n", ms, "");
  Vexar_IOCTL(kSuperCapOffRequest, nullptr);
  mClock.SleepFor(std::chrono::milliseconds(ms));
}

void DeviceMicom::SendMessage(unsigned what) { LThread::PostMessage(this, static_cast<int>(what), 0); }

}  // namespace fompkg
