/*
 * Owns the board's device objects and connects them to the service and the shared board data.
 * OnCreate opens the board module, reads its flags, writes the run file, creates the devices with
 * their callbacks, sets the shock threshold and camera id, and starts the button, GPS, sensor and
 * thermal threads. The uevent thread starts only from Diagnosis_PreTest, once the self-test
 * passes. Run watches the camera each period in one fleet format. ThreadStop and OnDestroy stop
 * every child before releasing them.
 */
#include "main/kora/device/device_manager.h"

#include <new>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_button.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_gps.h"
#include "main/kora/device/device_gsensor.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/device/device_thermal.h"
#include "main/kora/device/device_uevent.h"
#include "main/kora/neighbours.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/system/startup_gate.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/device/vexar_module.h"
#include "platform/path_root.h"

namespace {

constexpr char kSource[] = "device_manager";
// The fleet configuration whose camera is watched and whose GPS runs in
// accuracy mode.
constexpr uint8_t kVidoriFormat = 7;
// The camera decoders that can be re-initialised, and how.
struct CameraRetryRow {
  const char* id;
  const char* runPath;
};
// A row is chosen when its id appears in the camera id line; its run file is written to
// re-initialise the decoder.
const CameraRetryRow kCameraRetry[] = {
    {"pi6008k", "/sys/class/i2c-dev/i2c-2/device/2-001a/run"},
    {"px2089k", "/sys/class/i2c-dev/i2c-2/device/2-0033/run"},
};
// Camera ids, tested in this order: 1, 2, 3.
const char* const kCameraIds[] = {"px2089k", "pi6008k", "tp2826c"};
// Bit 4 of the Geotab word: the Geotab link sends the speed; bit 0: the
// position.
constexpr char kGeotabSpeed = 0x10;
constexpr char kGeotabPosition = 0x01;

void LogCreateError(const char* what, int line) {
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: Create %s Error%s\n",
                     kSource, "OnCreate", line, what, "");
}

// Every caller dereferences the result directly.
calib_conf* Settings() { return ConfigManager::Instance()->GetCalibConf(); }

}  // namespace

DeviceManager::DeviceManager(const Clock& clock, std::chrono::milliseconds watchPeriod)
    : mClock(clock), mWatchPeriod(watchPeriod), mShock(clock) {
  OnCreate();
}

DeviceManager::~DeviceManager() {
  // OnDestroy calls ThreadStop again; stopping twice only repeats the stop requests.
  ThreadStop();
  StopUntilExit();
  OnDestroy();
}

RService* DeviceManager::Service() { return ServiceFactory::Instance()->GetService(); }

int DeviceManager::OnCreate() {
  SetClassname("DeivceMTh");
  // Remembered so OnDestroy closes the module only if it was opened.
  mModuleOpen = Module_Open() == 0;
  uint32_t boardFlags = 0;
  // mBoardFlags keeps its value when the request fails.
  if (Vexar_IOCTL(VEXAR_IOC_BOARD_FLAGS, &boardFlags) >= 0) mBoardFlags = boardFlags;
  TP2826UpdateDetFlag();
  {
    DeviceRunner runner;
    runner.Run("echo %s > %s", "run", ShellQuote(PathRoot::Resolve(kRunPath)).c_str());
  }
  CreateDevices();
  Neighbours::Get().DeviceWiFiManagerStart();

  const calib_conf* settings = Settings();
  // The threshold depends on the sensor chip; without a sensor object, chip 0 is assumed.
  mShock.SetThreshold(ShockDetector::ThresholdFor(settings->DVR.GSensorSensitivity, mGsensor ? mGsensor->GetChip() : 0));
  if (SharedData* board = SharedManager::Board()) board->CameraID.store(static_cast<int32_t>(GetCameraID()));

  // The uevent thread is left for Diagnosis_PreTest.
  if (mButton) mButton->Start(0, 0);
  if (mGps) mGps->Start(0, 0);
  if (mGsensor) mGsensor->Start(0, 0);
  if (mThermal) mThermal->Start(0, 0);
  return 0;
}

void DeviceManager::CreateDevices() {
  // Each device is allocated with nothrow. A failure is logged and leaves the member null, and
  // every later use checks the pointer.
  mUevent.reset(new (std::nothrow) DeviceUevent());
  if (mUevent) {
    mUevent->SetUeventCallback([this](DeviceString name, int value) { return onUeventCallback(name, value); });
    mUevent->SetSdCallback([this](bool inserted, DeviceString device) { return onChangeSDCard(inserted, device); });
    mUevent->SetCameraCallback([this](int reason) { return CameraInitRetry(reason); });
  } else {
    LogCreateError("UEvent()", __LINE__);
  }

  mButton.reset(new (std::nothrow) DeviceButton(mClock));
  if (mButton) {
    mButton->SetCallback([this](int key, int state) { onButtonCallback(key, state); });
  } else {
    LogCreateError("Button()", __LINE__);
  }

  mGps.reset(new (std::nothrow) DeviceGps(mClock));
  if (mGps) {
    mGps->SetFixCallback([this](double speed, double course, double latitude, double longitude, int satellites,
                                bool fix) { onGpsCallback(speed, course, latitude, longitude, satellites, fix); });
    // The pre-test opens and closes the port itself, so it runs before OpenDevice opens it for the
    // thread.
    mGps->gpsPreTest();
    mGps->OpenDevice();
    if (Settings()->Miscellaneous.FMSFormat == kVidoriFormat) mGps->setAccuracyMode(true);
  } else {
    LogCreateError("Gps()", __LINE__);
  }

  mGsensor.reset(new (std::nothrow) DeviceGsensor());
  if (mGsensor) {
    mGsensor->SetCallback([this](int x, int y, int z) { onGsensorCallback(x, y, z); });
  } else {
    LogCreateError("Gsensor()", __LINE__);
  }

  mSdcard.reset(new (std::nothrow) DeviceSdcard(mClock));
  // The card object has no thread to start or stop.
  if (!mSdcard) LogCreateError("SDCard()", __LINE__);

  mThermal.reset(new (std::nothrow) DeviceThermal(mClock));
  if (mThermal) {
    mThermal->SetCallback([this](int alarm) { onThermalCallback(alarm); });
  } else {
    LogCreateError("Thermal()", __LINE__);
  }
}

void DeviceManager::ThreadStop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // The own stop flag is set under mMutex so Run's wait cannot miss it, and notify_all ends the
    // wait early.
    DeviceThread::ThreadStop();
  }
  mWake.notify_all();
  if (mUevent) mUevent->ThreadStop();
  if (mButton) mButton->ThreadStop();
  if (mGps) mGps->ThreadStop();
  if (mGsensor) mGsensor->ThreadStop();
  if (mThermal) mThermal->ThreadStop();
  Neighbours::Get().DeviceWiFiManagerStop();
}

void DeviceManager::OnDestroy() {
  // All children are told to stop before any is waited for, so their stops overlap.
  ThreadStop();
  if (mUevent) mUevent->ThreadExit();
  if (mButton) mButton->ThreadExit();
  if (mGps) mGps->ThreadExit();
  if (mGsensor) mGsensor->ThreadExit();
  if (mThermal) mThermal->ThreadExit();
  Neighbours::Get().DeviceWiFiManagerDelete();
  mUevent.reset();
  mButton.reset();
  mGps.reset();
  mGsensor.reset();
  mSdcard.reset();
  mThermal.reset();
  if (mModuleOpen) Module_Close();
  mModuleOpen = false;
}

void DeviceManager::Run() {
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mMutex);
      // Sleeps a watch period, or less if stopped.
      mWake.wait_for(lock, mWatchPeriod, [this] { return mStop.load(); });
    }
    if (mStop.load()) break;
    // The format is read on every pass, so a changed configuration takes effect at the next
    // period.
    if (Settings()->Miscellaneous.FMSFormat == kVidoriFormat) WatchCamera();
  }
}

void DeviceManager::WatchCamera() {
  // The camera watch is told whether the driver reports a signal (non-zero).
  switch (mCameraWatch.Tick(TP2826CheckDetFlag() != 0)) {
    case CameraWatch::kCameraError:
      Service()->SetDiagnosisFlag(kDiagCamera);
      DeviceDebug::Print(DeviceDebug::White, "Camera Status is Error%s\n", "");
      break;
    case CameraWatch::kReboot:
      DeviceDebug::Print(DeviceDebug::White, "Cam is Detected%s\n", "");
      DeviceReboot();
      break;
    case CameraWatch::kNone:
      break;
  }
}

void DeviceManager::Diagnosis_PreTest(bool cameraOk) {
  RService* service = Service();
  service->SetDiagnosisFlag(kDiagRunning);
  uint32_t bits = 0;
  // A receiver that could not be made has not passed its test either.
  if (!mGps || mGps->GetGpsPreTestRes() == 1) bits = kDiagGps;
  if (!cameraOk) bits |= kDiagCamera;
  // -1 sends onChangeSDCard into its first-mount path.
  mSDStatus.store(-1);
  // A shut-down stops the start-up between the parts of its self-test.
  if (!StartupGate::Open()) return;
  onChangeSDCard(true, DeviceString(""));
  if (!StartupGate::Open()) return;
  const int status = mSDStatus.load();
  // Any of these results adds the SD bit and ends the self-test without starting the uevent
  // thread.
  if (status == DeviceSdcard::kPartitionError || status == DeviceSdcard::kNeedFormat ||
      status == DeviceSdcard::kBusy || status == DeviceSdcard::kCardFault || status == DeviceSdcard::kReadOnly) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: SD ERROR%s\n",
                       kSource, __func__, __LINE__, "");
    service->SetDiagnosisFlag(bits | kDiagSdCard);
    return;
  }
  service->SetDiagnosisFlag(bits);
  // Any failure bit also leaves the uevent thread unstarted.
  if (bits != 0) return;
  if (status == DeviceSdcard::kMounted) service->SetDeviceEventStatus(DEVICE_EVENT_SD_READY);
  if (mUevent) mUevent->Start(0, 0);
}

DeviceString DeviceManager::CameraIdLine() {
  DeviceRunner runner;
  runner.Run("cat %s", ShellQuote(PathRoot::Resolve(kCameraIdPath)).c_str());
  DeviceString line;
  // An empty line when the command printed nothing.
  if (runner.GetResultLineCount() > 0) runner.GetResultLine(0, line);
  return line;
}

unsigned DeviceManager::GetCameraID() {
  const DeviceString line = CameraIdLine();
  if (line.IsEmpty()) return 0;
  for (unsigned i = 0; i < sizeof(kCameraIds) / sizeof(kCameraIds[0]); ++i) {
    // A substring match, returning the index plus one, so "tp2826c" gives 3; the first listed id
    // found wins, and none found gives 0.
    if (line.Find(kCameraIds[i]) >= 0) return i + 1;
  }
  return 0;
}

int DeviceManager::TP2826UpdateDetFlag() {
  uint32_t flags = 0;
  if (Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags) < 0) {
    DeviceDebug::Print(DeviceDebug::White, "flag : FAIL\n%s\n", "");
  } else {
    // mDetFlags keeps its old value when the request fails.
    mDetFlags = flags;
  }
  return -1;
}

int DeviceManager::TP2826CheckDetFlag() {
  uint32_t signal = 0;
  // A failed request reads as no signal.
  if (Vexar_IOCTL(VEXAR_IOC_CAMERA_SIGNAL, &signal) < 0) return 0;
  return static_cast<int>(signal);
}

int DeviceManager::CameraInitRetry(int reason) {
  // Retries happen only for reason 0. The counter is checked before the increment, so
  // kMaxCameraRetry + 1 writes are possible, and it counts only calls whose id line matched a row.
  if (reason != 0 || mCameraRetry.load() > kMaxCameraRetry) return 0;
  const DeviceString line = CameraIdLine();
  for (const CameraRetryRow& row : kCameraRetry) {
    if (line.Find(row.id) < 0) continue;
    ++mCameraRetry;
    DeviceRunner runner;
    runner.Run("echo true > %s", ShellQuote(PathRoot::Resolve(row.runPath)).c_str());
    break;
  }
  return 0;
}

void DeviceManager::SendColdStart() {
  if (mGps) mGps->SendColdStart();
}

void DeviceManager::SendHotStart() {
  if (mGps) mGps->SendHotStart();
}

// Recording a device event only sets a flag and wakes the service thread:
// the caller (the camera watch) is not held up by it.
void DeviceManager::DeviceReboot() { ReqReboot(); }

void DeviceManager::ReqReboot() { Service()->SetDeviceEventStatus(DEVICE_EVENT_POWER_OFF); }

void DeviceManager::SDInvalidNotify() { Service()->SetDeviceEventStatus(DEVICE_EVENT_SD_INVALID); }

int DeviceManager::onUeventCallback(DeviceString /*name*/, int /*value*/) {
  // Every uevent, whatever its name or value, becomes a power-off event.
  Service()->SetDeviceEventStatus(DEVICE_EVENT_POWER_OFF);
  return 0;
}

int DeviceManager::onChangeSDCard(bool inserted, DeviceString device) {
  if (!mSdcard) return 1;
  calib_conf* settings = Settings();
  // A pending format request wins over both other paths. The flag is cleared and the configuration
  // written, so the format runs once.
  if (settings->REQ_OPTION.r_format) {
    mSdcard->setDevice(device.c_str());
    mClock.SleepFor(std::chrono::milliseconds(500));
    const int result = mSdcard->Format(true);
    mSDStatus.store(result < 0 ? DeviceSdcard::kCardFault : DeviceSdcard::kMounted);
    DeviceDebug::Print(DeviceDebug::White, "REQ Format %d\n", result);
    settings->REQ_OPTION.r_format = false;
    ConfigManager::Instance()->WriteConfiguration(false);
    return 1;
  }
  // First mount, from the self-test; a removal here is ignored.
  if (mSDStatus.load() < 0) {
    if (!inserted) return 1;
    mSdcard->setDevice(device.c_str());
    int status = DeviceSdcard::kNeedFormat;
    // Up to four attempts, each after a 1 s wait. A mount that needs formatting formats the card
    // and tries again. For example, "need format", then a successful format, then "mounted" ends
    // on the second attempt.
    for (int attempt = 0; attempt < 4 && status == DeviceSdcard::kNeedFormat; ++attempt) {
      mClock.SleepFor(std::chrono::seconds(1));
      // No card mounted or formatted once a shut-down began: its unmount
      // step may have passed already.
      if (!StartupGate::Open()) break;
      status = mSdcard->Mount();
      if (status != DeviceSdcard::kNeedFormat) break;
      if (!StartupGate::Open()) break;
      if (mSdcard->Format(false) < 0) {
        DeviceDebug::Print(DeviceDebug::White, "sd_status_ SDCARD_SOMETHING_WRONG....%s\n", "");
        status = DeviceSdcard::kCardFault;
      }
    }
    // Still needing a format after four attempts counts as a card fault.
    if (status == DeviceSdcard::kNeedFormat) status = DeviceSdcard::kCardFault;
    mSDStatus.store(status);
    return 1;
  }
  // Once the first mount has been done, an insert or removal is passed on as an event, and a
  // removal also unmounts the card and stores the result.
  if (inserted) {
    DeviceDebug::Print(DeviceDebug::White, "SD Insert Reboot%s\n", "");
    Service()->SetDeviceEventStatus(DEVICE_EVENT_SD_INSERTED);
  } else {
    Service()->SetDeviceEventStatus(DEVICE_EVENT_SD_REMOVED);
    mSDStatus.store(mSdcard->Unmount());
  }
  return 1;
}

void DeviceManager::onButtonCallback(int key, int state) { Service()->SetButtonStatus(key, state); }

void DeviceManager::onGsensorCallback(int x, int y, int z) {
  bool shock;
  {
    // mShockMutex keeps the detector's state to one sample at a time.
    std::lock_guard<std::mutex> lock(mShockMutex);
    shock = mShock.OnSample(x, y, z);
  }
  // The sample is the board's before the shock is told: the shock's event
  // clip marks the driving record being collected, which must carry it.
  if (SharedData* board = SharedManager::Board()) board->SetGsensor(x, y, z);
  if (shock) Service()->SetDeviceEventStatus(DEVICE_EVENT_SHOCK);
}

void DeviceManager::onThermalCallback(int /*alarm*/) { Service()->SetDeviceEventStatus(DEVICE_EVENT_THERMAL); }

void DeviceManager::onGpsCallback(double speed, double course, double latitude, double longitude, int satellites,
                                  bool fix) {
  SharedData* board = SharedManager::Board();
  // In tracker mode nothing from this callback reaches the board.
  if (board == nullptr || board->GetGpsTrackerMode()) return;
  if (fix) {
    const char geotab = board->GetUseGeotap();
    // Clamped to 0 to 65535 and truncated; a negative or NaN speed gives 0.
    const unsigned kmh = speed > 0 ? static_cast<unsigned>(speed < 65535.0 ? speed : 65535.0) : 0;
    // When the Geotab link supplies the speed, the GPS speed is not written. Otherwise
    // Speed.Signal chooses between the main and the sub speed.
    if ((geotab & kGeotabSpeed) == 0) {
      if (Settings()->Speed.Signal != 0) {
        board->SetSpeed(kmh);
      } else {
        board->SetSubSpeed(kmh);
      }
    }
    if ((geotab & kGeotabPosition) == 0) board->SetLaLongitude(latitude, longitude);
    mLastSpeed = kmh;
    mLastLatitude = latitude;
    mLastLongitude = longitude;
  }
  // The validity last: a reader that sees a new fix valid finds its
  // position and speed already on the board.
  if (fix != mGpsFix.load()) {
    board->GpsValid.store(fix);
    mGpsFix.store(fix);
  }
  // Course and satellite count are written on every call, with or without a fix.
  board->GpsAux.store(course);
  board->SetSatellites(satellites);
}
