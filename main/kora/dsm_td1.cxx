#include "main/kora/dsm_td1.h"

#include <SDL2/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "fompkg/mpkg.h"
#include "main/kora/camera/camera_factory.h"
#include "main/kora/camera/camera_incabin.h"
#include "main/kora/camera/rcamera.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/device/device_manager.h"
#include "main/kora/display/display_factory.h"
#include "main/kora/display/gx_font.h"
#include "main/kora/display/rdisplay.h"
#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/record/record_manager.h"
#include "main/kora/system/log_save_manager.h"
#include "main/kora/warning/notify_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/factory/manufacture.h"
#include "main/kora/neighbours.h"
#include "main/kora/net/legacy_sock_manager.h"
#include "main/kora/net/network_manager.h"
#include "main/kora/serial/serial_micom_rx.h"
#include "main/kora/serial/serial_micom_tx.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/shutdown.h"
#include "main/kora/system/startup_gate.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/base/singleton.h"
#include "main/kora/system/tools.h"
#include "main/kora/version.h"
#include "platform/path_root.h"

uint8_t g_factory_mode = 0;
SerialMicomTx* g_micom_tx = nullptr;
SerialMicomRx* g_micom_rx = nullptr;

namespace {
constexpr char kSourceName[] = "dsm_td1.cxx";
constexpr char kMcuidPath[] = "/sys/devices/vexar_device.20/misc/vexar/mcuid";
constexpr char kCanPathId[] = "01";
// The serial CAN adapter of the CAN path and its speed.
constexpr char kCanAdapterPort[] = "/dev/ttyS3";

// Creation, stop and deletion of the serial links, and the calls other
// threads make on them.
std::mutex gMicomLinks;

// 1: the CAN path (also before the board exists: no serial links then).
bool CanPath() {
  const SharedData* board = SharedManager::Board();
  return board == nullptr || board->MicomRenew.load();
}

template <typename Link>
void StartLink(Link*& link) {
  std::lock_guard<std::mutex> lock(gMicomLinks);
  if (CanPath() || link != nullptr) return;
  link = new Link();
  link->Start();
}

template <typename Link>
void StopLink(Link*& link) {
  std::lock_guard<std::mutex> lock(gMicomLinks);
  if (CanPath() || link == nullptr) return;
  link->Stop();
  delete link;
  link = nullptr;
}

void PrintStartBanner() {
  DeviceDebug::Print(DeviceDebug::White, "=====================%s\n", "");
  DeviceDebug::Print(DeviceDebug::White, "KORA START %s (%s %s)%s\n", KORA_VERSION, __DATE__, __TIME__, "");
  DeviceDebug::Print(DeviceDebug::White, "=====================\n%s\n", "");
  DeviceDebug::Print(DeviceDebug::White, "BOARD TYPE : KORA22%s\n", "");
}

void PrintRunningBanner() {
  DeviceDebug::Print(DeviceDebug::White, "-----------------------------------------------------------\n%s\n", "");
  DeviceDebug::Print(DeviceDebug::White, "     Start KORA-7 (v%s) (%s,%s)                            \n%s\n",
                     KORA_VERSION, __DATE__, __TIME__, "");
  DeviceDebug::Print(DeviceDebug::White, "-----------------------------------------------------------\n%s\n", "");
  DeviceDebug::Print(DeviceDebug::White, "KORA VERSION (v%s) (%s,%s)%s\n", KORA_VERSION, __DATE__, __TIME__, "");
}

// The main thread's end: pause() returns after a handler ran on this
// thread; the process ends only on the shut-down thread (exit status: the
// signal's number).
[[noreturn]] void ParkMainThread() {
  for (;;) pause();
}

// The CAN path: the vehicle bus as can0 through the serial CAN adapter
// (slcand, unless one already runs), then the micro-controller link and the
// CAN link.
void StartCanPath() {
  DeviceRunner runner;
  runner.Run("pidof slcand > /dev/null || slcand -S 921600 %s can0",
             ShellQuote(PathRoot::Resolve(kCanAdapterPort)).c_str());
  runner.Run("ifconfig can0 up");
  mpkgMicomStart();
  mpkgCanStart();
}

// Before each start-up step: once a shut-down has begun, the start-up stops
// here and nothing it would start later runs.
void Step() {
  if (!StartupGate::Pass()) ParkMainThread();
}
}  // namespace

void g_micom_tx_start() { StartLink(g_micom_tx); }
void g_micom_rx_start() { StartLink(g_micom_rx); }
void g_micom_tx_stop() { StopLink(g_micom_tx); }
void g_micom_rx_stop() { StopLink(g_micom_rx); }

void g_micom_tx_cancel_timer() {
  std::lock_guard<std::mutex> lock(gMicomLinks);
  if (g_micom_tx != nullptr) g_micom_tx->CancelTimer();
}

void g_micom_tx_stop_watchdog() {
  std::lock_guard<std::mutex> lock(gMicomLinks);
  if (g_micom_tx != nullptr) g_micom_tx->stop_watchdog(true);
}

bool SelectMicomPath() {
  DeviceRunner runner;
  DeviceString line;
  const std::string path = PathRoot::Resolve(kMcuidPath);
  runner.Run("cat %s", ShellQuote(path).c_str());
  const bool canPath = runner.GetResultLine(0, line) && !line.IsEmpty() && line.Find(kCanPathId, 0) >= 0;
  if (SharedData* board = SharedManager::Board()) board->MicomRenew.store(canPath);
  return canPath;
}

int Dsm(int /*argc*/, char** /*argv*/) {
  // The fourteen signal handlers and the shut-down thread.
  SetSignal();

  // Audio: the sound device of the board; SDL_AUDIODRIVER from the
  // environment is honoured (the simulated board uses "disk").
  setenv("AUDIODEV", "plughw:1,0", 1);
  // Signals belong to the device's own shut-down path, not to SDL.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_AUDIO) < 0) {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "%s:%s:%d: error: SDL_Init() error%s\n", kSourceName, "Dsm", __LINE__, "");
    return 0;
  }

  // The shared state board exists from here on.
  Step();
  if (!Singleton<SharedManager>::Instance()->Init()) return 1;

  Step();
  ConfigManager::Instance()->Init();
  SetTimezone();
  // The log ring; from here on every log line also goes to flash.
  Step();
  LogSaveManager::Instance()->Init();

  SaveImageManager::Instance()->SetSaveFlag(false);
  // The detection and warning speeds from the settings.
  Singleton<SharedManager>::Instance()->GetMemory()->SetDetSpeedMode(false);

  // The micro-controller path, chosen once: the serial path's two links or
  // the CAN path's.
  if (!SelectMicomPath()) {
    g_micom_tx_start();
    g_micom_rx_start();
  } else {
    StartCanPath();
  }

  PrintStartBanner();

  // Overlay fonts.
  gx_set_OSD_font(PathRoot::Resolve("/kora7/res/font/txt.bdf").c_str());
  gx_set_font(PathRoot::Resolve("/kora7/res/font/osd.bdf").c_str());

  // A box without a serial number runs only the factory test (an unreadable
  // serial area is not "no serial"): the factory thread serves the test
  // station until it ends, then the box powers off. A shut-down meanwhile
  // deletes the thread and powers off by itself: the wait looks at the gate
  // once a second, and the start-up then stops at its next step.
  Step();
  ConfigManager* config = ConfigManager::Instance();
  if (config->GetSerial().empty() && !config->IsSerialUnknown()) {
    g_factory_mode = 1;
    DeviceDebug::Print(DeviceDebug::White, "FACTORY TEST MODE (no serial number)%s\n", "");
    Manufacture::Instance()->Start(0, 0);
    while (Manufacture::InstanceRunning() && StartupGate::Open()) sleep(1);
    Step();
    RequestPowerOff(POWEROFF_MANUFACTURE);
    ParkMainThread();
  }

  // Camera detection flags: which cameras are fitted and the picture size
  // (the device manager is made here, with its devices).
  Step();
  const uint32_t detFlags = Singleton<DeviceManager>::Instance()->TP2826GetDetFlag();
  int width = 1280;
  int height = 720;
  if (detFlags & DeviceManager::kFullHd) {
    width = 1920;
    height = 1080;
    std::printf("set FHD Cameara %d %d \n", width, height);
  }

  // The recorder, which sets the encode stage up on the normal recording
  // profile of the cameras found, then the encode stage: its queues fill
  // from the first frame on; the recorder writes once the card is ready.
  Step();
  if (static_cast<int32_t>(detFlags) > 0) {
    RecordManager::Instance()->Start(0, 0);
    CodecManager::Instance()->Start(0, 0);
  }

  // The device manager's thread, then the warning thread, which starts the
  // sound, LED and vibrator threads.
  Step();
  Singleton<DeviceManager>::Instance()->Start(0, 0);
  Step();
  NotifyManager::Instance()->Start(0, 0);

  // Camera initialisation: the main camera, and the in-cabin camera beside
  // a 720p one (its result is not used).
  Step();
  CameraFactory* cameras = Singleton<CameraFactory>::Instance();
  bool camOK = false;
  if (detFlags & DeviceManager::kMainCamera) {
    camOK = cameras->GetCamera()->Init(width, height, 30) != 0;
    if (!camOK) {
      DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                         "[ERR][%s:%d] RCamera initial error !!!\n", kSourceName, __LINE__);
    }
  }
  const bool incabin = !(detFlags & DeviceManager::kFullHd) && (detFlags & DeviceManager::kIncabinCamera);
  if (incabin) cameras->GetIncabinCamera()->Init(width, height, 30);

  // The start-up self-test of the GPS, the SD card and the camera.
  Step();
  Singleton<DeviceManager>::Instance()->Diagnosis_PreTest(camOK);

  // Display and stream mode: 2 with the in-cabin camera beside a 720p one.
  const int mode = incabin ? 2 : 1;

  // The TV display, started when it could be set up.
  Step();
  if (camOK) {
    RDisplay* display = Singleton<DisplayFactory>::Instance()->GetDisplay();
    if (display->Init(width, height, DISP_FORMAT_YUV420_SP_UVUV, cameras->GetCamera()->GetCameraMemops(), mode) !=
        0) {
      display->Start(0, 0);
    } else {
      DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                         "[ERR][%s:%d] RDisplay initial error !!!\n", kSourceName, __LINE__);
    }
  } else {
    puts("Error Cam ... nit");
  }

  // The algorithm link; start-up goes on whatever it reports.
  Step();
  DsmManager::Instance()->InitDSM();

  // Streams on, capture threads started.
  Step();
  if (camOK && cameras->StreamOpen(mode)) {
    cameras->GetCamera()->Start(0, 0);
    if (mode == 2) cameras->GetIncabinCamera()->Start(0, 0);
  }

  // The fleet back-end the settings choose.
  Step();
  Neighbours::Get().FleetBackEndStart(ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSFormat);

  // The service thread (it registers the D-Bus methods).
  Step();
  ServiceFactory::Instance()->GetService()->Start(0, 0);

  // The web command server, once the service thread takes its requests.
  Step();
  DataManager::Instance()->Start(0, 0);

  Step();
  PrintRunningBanner();
  ConfigManager::Instance()->Show();

  // The wired network: eth0 configured, then watched once a second.
  Step();
  Singleton<NetworkManager>::Instance()->Start(0, 0);
  // The app's and the PC tool's interlock server (TCP 38813) and the LAN
  // discovery responder (UDP 8765); the server waits for eth0's link.
  Singleton<LegacySockManager>::Instance()->Start(0, 0);
  StartupGate::Finished();

  // Last before the main thread sleeps: the driver-monitoring state may go
  // on the vehicle bus.
  if (CanPath()) mpkgTxStart(true);
  ParkMainThread();
}
