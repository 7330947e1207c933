/*
 * Runs the factory test session over the serial port. Construction powers the board's audio,
 * module, cameras, display and device threads. On the factory thread, Run polls the port every
 * pass: OnReceive feeds bytes to the frame receiver, OnParse checks a complete request and makes
 * its case pending, OnProcess runs that case's row of kCases, and OnTimer ends a case whose window
 * has passed. The loop and the button, GPS and G-sensor callbacks share mPending, the request's
 * data and the start time, all under mMutex. OnDeInit leaves the pending case and ends with
 * ThreadExit, and nothing of the object is touched after that.
 */
#include "main/kora/factory/manufacture.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/camera/camera_factory.h"
#include "main/kora/camera/camera_incabin.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_button.h"
#include "main/kora/device/device_gps.h"
#include "main/kora/device/device_gsensor.h"
#include "main/kora/device/device_pbutton.h"
#include "main/kora/device/vexar_module.h"
#include "main/kora/display/display_factory.h"
#include "main/kora/display/rdisplay.h"
#include "main/kora/factory/ethernet_probe.h"
#include "main/kora/factory/generic_exception.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/system/tools.h"
#include "main/kora/version.h"
#include "platform/disp_driver.h"
#include "platform/path_root.h"

// Out-of-line definitions of the constexpr members, which are needed before C++17 because the
// members are bound to references (std::min, sleep_for, the chrono operators).
constexpr std::chrono::milliseconds Manufacture::kPassPeriod;
constexpr std::chrono::milliseconds Manufacture::kWriteLimit;
constexpr std::chrono::milliseconds Manufacture::kEthernetUpLimit;
constexpr std::chrono::milliseconds Manufacture::kEthernetUpStep;
constexpr std::chrono::milliseconds Manufacture::kEthernetAttemptGap;
constexpr std::chrono::seconds Manufacture::kSpeakerRecording;
constexpr std::chrono::seconds Manufacture::kLanguagePause;

namespace {

using std::chrono::milliseconds;

// The source name passed to the error lines and the colour printouts.
constexpr char kSource[] = "manufacture.cxx";
// Every path is resolved through PathRoot and shell-quoted by Quoted before it goes into a command
// line.
constexpr char kAmplifierGpio[] = "/sys/class/gpio_sw/PH15/data";
constexpr char kBoardRun[] = "/sys/class/misc/vexar/run";
constexpr char kStartSound[] = "/kora7/res/sound/WARN/0010.wav";
constexpr char kToneSound[] = "/kora7/res/sound/khz_one.wav";
constexpr char kLanguageSound[] = "/kora7/res/sound/1001.wav";
constexpr char kRecording[] = "/tmp/sample.wav";
constexpr char kWifiState[] = "/sys/class/net/wlan0/operstate";
constexpr char kEthernet[] = "eth0";
// Passed unchanged as the mode of DeviceWifiFactoryStart in the Basic case.
constexpr int kWifiPlainAccessPoint = 3;

constexpr int kFullHdWidth = 1920;
constexpr int kFullHdHeight = 1080;
constexpr int kHdWidth = 1280;
constexpr int kHdHeight = 720;
constexpr int kFramesPerSecond = 30;
// Bits of the word returned by VEXAR_IOC_CAMERA_FLAGS: main camera present, in-cabin camera
// present, main camera at full HD.
constexpr uint32_t kMainCamera = 0x01;
constexpr uint32_t kIncabinCamera = 0x02;
constexpr uint32_t kFullHd = 0x10;

// The G-sensor case: each axis's change, scaled and limited, around 80.
constexpr uint8_t kAxisTags[3] = {0xB1, 0xB2, 0xB3};
// Worked example: a change of 1000 scales to 20 and is sent as 100; a change of -300 scales to 6
// and is sent as 74; a change of -5000 scales to 100, is capped at 80 and is sent as 0. The byte
// therefore stays within 0 to 160.
constexpr double kAxisScale = 0.02;
constexpr int kAxisLimit = 80;
constexpr int kAxisCentre = 80;

// The first five bytes of the Version answer; only five characters are copied, so the terminator
// is not sent.
constexpr char kProgramTag[] = "ZKstd";
// Indexed by the Language case's first data byte. For example, 2 prints "EN", while 10 or more
// prints UNKNOWN.
constexpr const char* kLanguageNames[] = {"NONE", "KR", "EN", "CH", "ES", "JP", "HE", "TR", "ER", "RU"};
constexpr size_t kLanguageCount = sizeof(kLanguageNames) / sizeof(kLanguageNames[0]);

void LogWhite(const char* format, const char* value) { DeviceDebug::Print(DeviceDebug::White, format, value, ""); }

// The three numbers of "2.8.3".
void VersionBytes(uint8_t out[3]) {
  // Fields that sscanf does not match stay 0, so "2.8" gives 2, 8, 0. Each number is cut to its
  // low 8 bits.
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::sscanf(KORA_VERSION, "%u.%u.%u", &major, &minor, &patch);
  out[0] = static_cast<uint8_t>(major);
  out[1] = static_cast<uint8_t>(minor);
  out[2] = static_cast<uint8_t>(patch);
}

std::string Quoted(const char* devicePath) { return ShellQuote(PathRoot::Resolve(devicePath)); }

// Held while the process-wide object is looked at from outside or deleted.
std::mutex gLifeMutex;

}  // namespace

// The test cases the station may ask for (case 0 is only a name).
const Manufacture::Case Manufacture::kCases[] = {
    // id, name, window, on accept, action, reply, reply bytes, length, on leave
    {0, "UnKnown", 0, nullptr, nullptr, Reply::kNone, {}, 0, nullptr},
    {1, "Version", 0, nullptr, &Manufacture::TestVersion, Reply::kNone, {}, 0, nullptr},
    {3, "Basic", 0, nullptr, &Manufacture::TestBasic, Reply::kNone, {}, 0, nullptr},
    {4, "Gpio", 1, &Manufacture::VibratorOn, nullptr, Reply::kWindowEnd, {0, 0, 0, 1}, 4, &Manufacture::VibratorOff},
    {5, "Can", 0, nullptr, &Manufacture::TestCan, Reply::kNone, {}, 0, nullptr},
    {6, "GSensor", 10, nullptr, nullptr, Reply::kNone, {}, 0, nullptr},
    {7, "GPS", 60, nullptr, nullptr, Reply::kNone, {}, 0, nullptr},
    {8, "Speaker", 0, nullptr, &Manufacture::TestSpeaker, Reply::kNone, {}, 0, nullptr},
    {9, "Mic", 0, nullptr, nullptr, Reply::kEachPass, {0}, 1, nullptr},
    {10, "Language", 0, nullptr, &Manufacture::TestLanguage, Reply::kNone, {}, 0, nullptr},
    {11, "SetSerial", 0, nullptr, &Manufacture::TestSetSerial, Reply::kNone, {}, 0, nullptr},
    {14, "Camera", 5, nullptr, nullptr, Reply::kEachPass, {3, 2, 9}, 3, nullptr},
    {15, "Finish", 0, nullptr, &Manufacture::TestFinish, Reply::kNone, {}, 0, nullptr},
    {33, "Button", 10, nullptr, nullptr, Reply::kNone, {}, 0, nullptr},
    {34, "DIPSwitch", 10, nullptr, &Manufacture::TestDipSwitch, Reply::kNone, {}, 0, nullptr},
    {66, "KLine", 0, nullptr, nullptr, Reply::kEachPass, {1}, 1, nullptr},
    {81, "Ethernet", 0, nullptr, &Manufacture::TestEthernet, Reply::kNone, {}, 0, nullptr},
    {97, "GSensorStop", 0, nullptr, nullptr, Reply::kEachPass, {0}, 1, nullptr},
    {113, "GpsStop", 0, nullptr, nullptr, Reply::kEachPass, {0}, 1, nullptr},
    {129, "SpeakerStop", 0, nullptr, nullptr, Reply::kEachPass, {0}, 1, nullptr},
    {177, "GetSerial", 0, nullptr, &Manufacture::TestGetSerial, Reply::kNone, {}, 0, nullptr},
    {194, "IRled", 0, nullptr, nullptr, Reply::kNone, {}, 0, nullptr},
};

// Linear search over the table, whose ids are all distinct. An id that is not in the table, such
// as 2, gives nullptr.
const Manufacture::Case* Manufacture::FindCase(unsigned id) {
  for (const Case& row : kCases) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Ids that are not in the table are named by row 0, "UnKnown", so logs and response packets always
// get a name.
const char* Manufacture::CaseName(unsigned id) {
  const Case* row = FindCase(id);
  return row != nullptr ? row->name : kCases[0].name;
}

// The hardware is set up here, on the caller's thread. The port is opened later, in OnInit, on the
// factory thread.
Manufacture::Manufacture(const Clock& clock) : mClock(clock) {
  OnCreate();
  DeviceSerial::SetPort(kPort, SERIAL_BAUDRATE_9600, SERIAL_DATABITS_8, false);
  mAcceptedAt = mClock.SteadyNow();
}

// The loop must end before OnDestroy releases the devices that it and the callbacks use.
Manufacture::~Manufacture() {
  StopUntilExit();
  OnDestroy();
}

int Manufacture::StopUntilExit() {
  if (!IsRunning()) return 0;
  // The thread clears its running flag itself as it ends (it may be in a
  // case that takes a while): wait for that instead of joining, which
  // would race with the thread detaching itself.
  Stop();
  while (IsRunning() && !IsParked()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 1;
}

int Manufacture::OnCreate() {
  DeviceThread::SetClassname(kClassName);
  DeviceSerial::SetClassname(kClassName);
  mReceiver.Reset();
  // The amplifier and mixer are switched on before the start sound plays. The trailing & keeps the
  // constructor from waiting for the playback.
  RunCommand("echo 1 > " + Quoted(kAmplifierGpio));
  RunCommand("cmdsystemamixer sset 'Headphone',0 on");
  RunCommand("cmdsystemamixer sset 'Left Input Mixer MIC1 Boost',0 on");
  RunCommand("cmdsystemaplay -Dplughw:1,0 " + Quoted(kStartSound) + " &");
  // Recorded so that OnDestroy closes the module only if this open succeeded.
  mModuleOpen = Module_Open() == 0;
  RunCommand("echo run > " + Quoted(kBoardRun));
  return OnCreateSystem();
}

int Manufacture::OnCreateSystem() {
  // Without a board record, the service mode is simply not set.
  if (SharedData* board = SharedManager::Board()) board->SetServiceOperationMode(SERVICE_STATE_FACTORY_TEST);

  // Starts at 0, so every camera bit reads clear unless the ioctl fills the word.
  uint32_t flags = 0;
  Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags);
  uint32_t wifiPower = 1;
  Vexar_IOCTL(VEXAR_IOC_WIFI_CHECK, &wifiPower);

  // Example: flags 0x13 gives a 1920x1080 main camera, a 1280x720 in-cabin camera and two streams.
  // Flags 0x01 gives a 1280x720 main camera and one stream.
  const bool fullHd = (flags & kFullHd) != 0;
  const int width = fullHd ? kFullHdWidth : kHdWidth;
  const int height = fullHd ? kFullHdHeight : kHdHeight;
  CameraFactory* cameras = CameraFactory::Instance();
  RCamera* camera = cameras->GetCamera();
  // A non-zero Init counts as success. Because && short-circuits, Init is not called at all when
  // the flag bit is clear.
  const bool mainCamera = (flags & kMainCamera) != 0 && camera->Init(width, height, kFramesPerSecond) != 0;
  const bool incabinCamera =
      (flags & kIncabinCamera) != 0 && cameras->GetIncabinCamera()->Init(kHdWidth, kHdHeight, kFramesPerSecond) != 0;
  // Two streams follow the in-cabin flag alone, even when that camera's Init failed.
  const int streams = (flags & kIncabinCamera) != 0 ? 2 : 1;

  RDisplay* display = DisplayFactory::Instance()->GetDisplay();
  // Uses the same convention: non-zero from Init means the display is ready and can be started.
  if (display->Init(width, height, DISP_FORMAT_YUV420_SP_UVUV, camera->GetCameraMemops(), streams) != 0) {
    display->Start(0, 0);
  } else {
    DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                       "[ERR][%s:%d] RDisplay initial error !!!\n", kSource, __LINE__);
  }
  // Streams are opened only when at least one camera initialised, and only the cameras that
  // initialised are started.
  if ((mainCamera || incabinCamera) && cameras->StreamOpen(streams)) {
    if (mainCamera) camera->Start(0, 0);
    if (incabinCamera) cameras->GetIncabinCamera()->Start(0, 0);
  }

  // Devices are made with nothrow. A failed allocation is logged and leaves the pointer null, and
  // later uses check for null (OnInit, TestFinish).
  mButton.reset(new (std::nothrow) DeviceButton(1));
  if (mButton != nullptr) {
    // The callbacks capture this, which is why OnDestroy releases the devices first.
    mButton->SetCallback([this](int type, int times) { onButtonCallback(type, times); });
  } else {
    KORA_ERROR_LINE(kSource, "Create Button() Error");
  }
  mGps.reset(new (std::nothrow) DeviceGps(mClock));
  if (mGps != nullptr) {
    mGps->SetSatelliteCallback([this](int* snr) { onGpsCallback(snr); });
    // The GPS device is opened here, but its thread starts only in OnInit.
    mGps->OpenDevice();
  } else {
    KORA_ERROR_LINE(kSource, "Create Gps() Error");
  }
  mGsensor.reset(new (std::nothrow) DeviceGsensor());
  if (mGsensor != nullptr) {
    mGsensor->SetCallback([this](int x, int y, int z) { onGsensorCallback(x, y, z); });
  } else {
    KORA_ERROR_LINE(kSource, "Create Gsensor() Error");
  }
  return 0;
}

int Manufacture::OnInit() {
  // A failed open is only logged. poll ignores a negative descriptor, so the loop still idles on
  // its timeout and pending cases keep running.
  if (DeviceSerial::Open() < 0) KORA_ERROR_LINE(kSource, "cannot open Manufacture terminal ...");
  mPoll = {DeviceSerial::GetHandle(), POLLIN | POLLERR, 0};
  // The device threads start only after the port is open, so their callbacks have a line to answer
  // on.
  if (mButton != nullptr) mButton->Start(0, 0);
  if (mGps != nullptr) mGps->Start(0, 0);
  if (mGsensor != nullptr) mGsensor->Start(0, 0);
  return 0;
}

int Manufacture::WaitForPort(pollfd* entry, milliseconds period) {
  return poll(entry, 1, static_cast<int>(period.count()));
}

void Manufacture::Run() {
  while (!mStop.load()) {
    // Cleared on each pass so that events from the previous pass are not read again.
    mPoll.revents = 0;
    const int ready = WaitForPort(&mPoll, kPassPeriod);
    // Checked again after the wait, so a stop that arrives during the poll skips the rest of the
    // pass.
    if (mStop.load()) break;
    const bool readable = ready > 0 && (mPoll.revents & POLLIN) != 0;
    // A result with both POLLIN and POLLERR counts as readable, not as failed, so pending data is
    // still drained.
    const bool failed = ready > 0 && !readable && (mPoll.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;

    // The lock covers receive, parse, process and timer. Callbacks therefore see one consistent
    // pending case, but they also wait while an action runs, for example during the five-second
    // Speaker recording.
    std::unique_lock<C11Mutex<std::mutex>> lock(mMutex);
    try {
      if (readable) {
        mPollErrorLogged = false;
        const int length = OnReceive(mFrame);
        if (length > 0) OnParse(mFrame, static_cast<size_t>(length));
      }
      // The order matters. For a window of 0, such as Version, the action answers once and the
      // case is left in the same pass. For Camera, with a window of 5, the reply goes out on each
      // pass until more than 5 s have passed since acceptance.
      const int window = OnProcess();
      if (window == 0) LeavePending();
      OnTimer(window);
    } catch (const GenericException& error) {
      // A frame the codec cannot lay out: dropped, the session goes on.
      KORA_ERROR_LINE(kSource, "%s", error.what());
    }
    // Released before the back-off sleep, so the callbacks are not held during it.
    lock.unlock();

    if (failed) {
      // A line without its other end (the station unplugged) reports this
      // at once: said once, and looked at again a pass later.
      if (!mPollErrorLogged) KORA_ERROR_LINE(kSource, "poll error");
      mPollErrorLogged = true;
      // A hung-up line makes poll return at once, so without this sleep the loop would spin.
      std::this_thread::sleep_for(kPassPeriod);
    }
  }
  // Closed on the factory thread once the loop has left.
  DeviceSerial::Close();
}

void Manufacture::Stop() { ThreadStop(); }

void Manufacture::OnDeInit() {
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
    // Leaving under the lock runs the case's leave step, so for example the Gpio vibrator is
    // switched off.
    LeavePending();
  }
  DeviceThread::OnDeInit();
  // The last step: nothing of this object is touched after it.
  ThreadExit();
}

void Manufacture::OnDestroy() {
  mButton.reset();
  mGps.reset();
  mGsensor.reset();
  // The Wi-Fi dongle is stopped only if TestBasic started it.
  if (mWifiStarted) {
    Neighbours::Get().DeviceWifiFactoryStop();
    mWifiStarted = false;
  }
  if (mModuleOpen) {
    Module_Close();
    mModuleOpen = false;
  }
}

bool Manufacture::InstanceRunning() {
  // Delete holds the same mutex while it deletes, so this never looks at an object being
  // destroyed.
  std::lock_guard<std::mutex> lock(gLifeMutex);
  const Manufacture* factory = Peek();
  return factory != nullptr && factory->IsRunning();
}

void Manufacture::Delete() {
  std::lock_guard<std::mutex> lock(gLifeMutex);
  // Done under gLifeMutex. The destructor waits for the thread, so InstanceRunning blocks until
  // the shut-down has finished.
  delete Release();
}

int Manufacture::PendingCase() {
  // Locked because the loop and OnParse change mPending.
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  return mPending;
}

// --- Receiving and parsing ---------------------------------------------------

int Manufacture::OnReceive(uint8_t* frame) {
  // Bytes are read one at a time until a frame completes, the end byte is wrong, or no byte comes.
  // The receiver is a member, kept across calls.
  uint8_t byte = 0;
  for (;;) {
    const int got = DeviceSerial::Read(&byte, 1);
    // A read interrupted by a signal is retried. A read of 0 bytes or a failed read ends the call
    // with no frame.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    switch (mReceiver.Feed(byte)) {
      case FrameReceiver::Result::kMore:
        break;
      case FrameReceiver::Result::kFrame:
        // frame must hold FactoryFrame::kMaxFrame bytes.
        std::memcpy(frame, mReceiver.frame(), mReceiver.frame_length());
        return static_cast<int>(mReceiver.frame_length());
      case FrameReceiver::Result::kBadEnd:
        DeviceDebug::Print(DeviceDebug::White, "error. end character 0x%x\n%s\n", mReceiver.bad_end(), "");
        return 0;
    }
  }
}

int Manufacture::OnParse(uint8_t* frame, size_t length) {
  // This may throw GenericException; Run catches it and drops the frame.
  const FactoryFrame::Request request = FactoryFrame::ReadRequest(mRequest, frame, length);
  // The name is set before the check, so a rejected request still logs a name, "UnKnown" for ids
  // outside the table.
  mRequest.set_name(CaseName(request.caseId));
  LogPacket(mRequest);
  const Case* accepted = FindCase(static_cast<unsigned>(CheckRequest(request)));
  if (accepted == nullptr || accepted->id == 0) return 0;
  // The old case's leave step runs before the new case takes over. Accepting Gpio again runs
  // VibratorOff and then VibratorOn.
  LeavePending();
  mPending = accepted->id;
  // Data longer than mPendingData is cut to its size.
  mPendingLength = std::min<size_t>(request.dataLength, sizeof(mPendingData));
  if (mPendingLength > 0) std::memcpy(mPendingData, request.data, mPendingLength);
  // The window restarts from the moment of this acceptance.
  mAcceptedAt = mClock.SteadyNow();
  if (accepted->onAccept != nullptr) (this->*accepted->onAccept)();
  return 1;
}

int Manufacture::CheckRequest(const FactoryFrame::Request& request) {
  // Checked in this order: start word, checksum, end byte, case. The first failure is logged and
  // gives 0, which is also what a request for case 0 gives.
  if (request.start != FactoryFrame::kStart) {
    DeviceDebug::Print(DeviceDebug::White, "request packet stx error: %X%s\n", request.start, "");
    return 0;
  }
  if (request.checksum != request.computedChecksum) {
    DeviceDebug::Print(DeviceDebug::White, "request packet checksum error: %X / %X%s\n", request.checksum,
                       request.computedChecksum, "");
    return 0;
  }
  if (request.end != FactoryFrame::kEnd) {
    DeviceDebug::Print(DeviceDebug::White, "request packet end error: %X / %X%s\n", request.end, FactoryFrame::kEnd,
                       "");
    return 0;
  }
  const Case* known = FindCase(request.caseId);
  if (known == nullptr || known->id == 0) {
    KORA_ERROR_LINE(kSource, "UnKnown Packet");
    return 0;
  }
  return known->id;
}

// --- Processing ----------------------------------------------------------------

int Manufacture::OnProcess() {
  // With no case pending, the window is 0 and OnTimer does nothing.
  if (mPending == 0) return 0;
  const Case* pending = FindCase(static_cast<unsigned>(mPending));
  if (pending == nullptr) {
    KORA_ERROR_LINE(kSource, "UnKnown Packet");
    return 0;
  }
  // The action runs on every pass while the case is pending. DIPSwitch, with a 10-second window,
  // is read and answered about every 100 ms. GSensor, GPS and Button have no action and no reply
  // of their own: they stay pending only so their callbacks answer. IRled is accepted and left
  // without any answer.
  if (pending->action != nullptr) (this->*pending->action)();
  if (pending->reply == Reply::kEachPass) TC_Response(pending->replyBytes, pending->replyLength);
  return pending->windowSeconds;
}

void Manufacture::OnTimer(int window) {
  if (mPending == 0 || window <= 0) return;
  // The comparison is strict. Gpio, with a 1-second window, is still pending at 1.0 s and ends on
  // the first pass after that.
  if (mClock.SteadyNow() - mAcceptedAt <= std::chrono::seconds(window)) return;
  const Case* pending = FindCase(static_cast<unsigned>(mPending));
  // The id is saved before LeavePending zeroes mPending. That is why SendResponse is called with
  // it rather than TC_Response.
  const uint8_t id = static_cast<uint8_t>(mPending);
  LeavePending();
  if (pending != nullptr && pending->reply == Reply::kWindowEnd) {
    SendResponse(id, pending->replyBytes, pending->replyLength);
  }
}

void Manufacture::LeavePending() {
  if (mPending == 0) return;
  const Case* leaving = FindCase(static_cast<unsigned>(mPending));
  // Cleared before the leave step runs, so that step sees no pending case.
  mPending = 0;
  mPendingLength = 0;
  if (leaving != nullptr && leaving->onLeave != nullptr) (this->*leaving->onLeave)();
}

// --- Responses -------------------------------------------------------------------

void Manufacture::TC_Response(const uint8_t* data, size_t n) { SendResponse(static_cast<uint8_t>(mPending), data, n); }

void Manufacture::SendResponse(uint8_t caseId, const uint8_t* data, size_t n) {
  mResponse.set_name(CaseName(caseId));
  // Builds the frame into mResponseFrame. A failed write is only logged; the case goes on.
  const size_t length = FactoryFrame::BuildResponse(mResponse, mResponseFrame, caseId, data, n);
  LogPacket(mResponse);
  if (!WriteAll(mResponseFrame, length)) KORA_ERROR_LINE(kSource, "response to case %u not sent", caseId);
}

bool Manufacture::WriteAll(const uint8_t* data, size_t length) {
  const int fd = DeviceSerial::GetHandle();
  // Fails when the port is not open.
  if (fd < 0) return false;
  // The deadline covers the whole response, not each wait. Once 1000 ms have passed, the remaining
  // bytes are dropped.
  const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
  size_t done = 0;
  while (done < length) {
    const int wrote = DeviceSerial::Write(data + done, static_cast<unsigned>(length - done));
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    // A write that returns 0, EAGAIN or EWOULDBLOCK falls through and waits for room; any other
    // error fails at once.
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The line is full: wait for room, within the bound.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd room = {fd, POLLOUT, 0};
    // A poll that times out leads to one more write attempt, after which the expired deadline ends
    // the call.
    if (poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

void Manufacture::LogPacket(const Packet& packet) {
  std::ostringstream text;
  // The text comes from Packet's stream operator.
  text << packet;
  DeviceDebug::Print(DeviceDebug::White, "%s%s", text.str().c_str(), "");
}

void Manufacture::RunCommand(const std::string& command, std::vector<std::string>* lines) {
  DeviceRunner runner;
  runner.RunCommand(command.c_str());
  if (lines == nullptr) return;
  // Cleared even when the command prints nothing, so the caller never sees old lines.
  lines->clear();
  DeviceString line;
  for (int i = 0; i < runner.GetResultLineCount(); ++i) {
    if (runner.GetResultLine(i, line)) lines->emplace_back(line.c_str());
  }
}

void Manufacture::Wait(milliseconds duration) {
  while (duration.count() > 0 && !mStop.load()) {
    // Sleeps in steps of kPassPeriod so a stop is seen within about 100 ms. Five seconds is 50
    // steps.
    const milliseconds step = std::min(duration, kPassPeriod);
    mClock.SleepFor(step);
    duration -= step;
  }
}

// --- Callbacks -------------------------------------------------------------------

void Manufacture::onGsensorCallback(int x, int y, int z) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  const int now[3] = {x, y, z};
  // The last values are updated on every sample, pending or not, so the first answer compares
  // against a recent sample.
  int* last[3] = {&mLastX, &mLastY, &mLastZ};
  const bool pending = mPending == 6;
  for (int axis = 0; axis < 3; ++axis) {
    // Widened to long long so subtracting extreme int values cannot overflow.
    const long long delta = static_cast<long long>(now[axis]) - *last[axis];
    *last[axis] = now[axis];
    if (!pending) continue;
    const long long magnitude = static_cast<long long>(static_cast<double>(delta < 0 ? -delta : delta) * kAxisScale);
    const int change = static_cast<int>(std::min<long long>(magnitude, kAxisLimit));
    const uint8_t reply[2] = {kAxisTags[axis], static_cast<uint8_t>(kAxisCentre + (delta < 0 ? -change : change))};
    // Each sample sends three responses, one per axis, each tagged with its axis byte.
    TC_Response(reply, sizeof(reply));
  }
}

void Manufacture::onGpsCallback(int* snr) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  // Runs on the GPS thread. snr must hold NMEA_MAXCHANNELS values.
  if (mPending != 7 || snr == nullptr) return;
  std::vector<int> seen;
  for (int i = 0; i < NMEA_MAXCHANNELS; ++i) {
    if (snr[i] > 0) seen.push_back(std::min(snr[i], 255));
  }
  std::sort(seen.begin(), seen.end(), [](int a, int b) { return a > b; });
  uint8_t reply[3] = {};
  // The three strongest values, largest first, each capped at 255, with missing places left 0.
  // Example: 30, 0, 42 and 15 give 42, 30, 15.
  for (size_t i = 0; i < 3 && i < seen.size(); ++i) reply[i] = static_cast<uint8_t>(seen[i]);
  TC_Response(reply, sizeof(reply));
}

void Manufacture::onButtonCallback(int type, int times) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mMutex);
  // Any press while Button is pending answers 1. The type and press count are only logged.
  if (mPending != 33) return;
  DeviceDebug::Print(DeviceDebug::White, "type: %d times: %d%s\n", type, times, "");
  const uint8_t reply[1] = {1};
  TC_Response(reply, sizeof(reply));
}

// Called by the Wi-Fi dongle, also from within its Start on the factory
// thread, which then holds the mutex: it only logs.
void Manufacture::onWifiCallback(int state) {
  switch (state) {
    case 0:
      LogWhite("Dongle Detect%s\n", "");
      break;
    case 1:
      LogWhite("DHCP SUCCESS%s\n", "");
      break;
    case 2:
      LogWhite("DHCP FAIL%s\n", "");
      break;
    default:
      break;
  }
}

// --- The cases' steps --------------------------------------------------------------

void Manufacture::VibratorOn() { mVibrator.On(200, 50); }

void Manufacture::VibratorOff() { mVibrator.Off(); }

void Manufacture::TestVersion() {
  // Layout: bytes 0–4 hold the tag, 5–7 the software version, 8–9 the two micom numbers. The micom
  // bytes stay 0 without a board.
  uint8_t reply[10] = {};
  std::memcpy(reply, kProgramTag, 5);
  VersionBytes(reply + 5);
  int first = 0;
  int second = 0;
  if (const SharedData* board = SharedManager::Board()) board->GetMicomVersion(first, second);
  reply[8] = static_cast<uint8_t>(first);
  reply[9] = static_cast<uint8_t>(second);
  TC_Response(reply, sizeof(reply));
}

void Manufacture::TestBasic() {
  uint8_t reply[4] = {};
  // Reads a chip register on I2C bus 3. Only when that value is not one of the three accepted ones
  // is the second device asked.
  const uint32_t chip = Vexar_I2C_READ8(3, 0x30, 0x00);
  DeviceDebug::Print(DeviceDebug::White, "CHIPID: 0x%02X%s\n", chip, "");
  if (chip == 3 || chip == 249 || chip == 250) {
    reply[0] = 1;
  } else {
    const uint32_t other = Vexar_I2C_READ8(3, 0x1C, 0x0F);
    reply[0] = (other == 53 || other == 7 || other == 8) ? 1 : 0;
  }
  // The dongle is started on each Basic request until its state has read UP. After that it is not
  // started again, though each answer still reads the state.
  if (!mWifiUp) {
    Neighbours::Get().DeviceWifiFactoryStart(kWifiPlainAccessPoint, [this](int state) { onWifiCallback(state); });
    mWifiStarted = true;
  }
  std::string state;
  ReadSysfs(kWifiState, &state);
  // Upper-cased so that "up" matches. A state shorter than two characters does not match, and
  // reply[3] stays 0.
  std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return std::toupper(c); });
  LogWhite("WIFI STATE: %s%s\n", state.c_str());
  if (state.compare(0, 2, "UP") == 0) {
    reply[3] = 1;
    mWifiUp = true;
  }
  TC_Response(reply, sizeof(reply));
}

void Manufacture::TestCan() {
  const SharedData* board = SharedManager::Board();
  ConfigManager* config = ConfigManager::Peek();
  // Without a board record, no answer is sent, and the case is left at the end of the pass.
  if (board == nullptr) return;
  const bool subSpeed = config != nullptr && config->GetCalibConf()->Speed.Signal != 0;
  // The speeds are unsigned: there is no negative value to leave unanswered.
  const unsigned speed = subSpeed ? board->GetSubSpeed() : board->GetSpeed();
  // Only bytes 0–3 are sent: 1 in byte 0 when the chosen speed is above 0.
  const uint8_t reply[4] = {static_cast<uint8_t>(speed > 0 ? 1 : 0), 0, 0, 0};
  TC_Response(reply, sizeof(reply));
}

void Manufacture::TestSpeaker() {
  const std::string recording = Quoted(kRecording);
  // The old recording is removed first. The recorder and the tone then run in the background,
  // together, for kSpeakerRecording.
  RunCommand("cmdsystemrm -rf " + recording);
  RunCommand("cmdsystemarecord -D hw:0,0 -d 5 -f S16_LE -r 22050 " + recording + " &");
  RunCommand("cmdsystemaplay -Dplughw:1,0 " + Quoted(kToneSound) + " &");
  // The mutex stays held for the whole wait, unless a stop ends it early.
  Wait(kSpeakerRecording);
  // Runs without &, so the playback finishes before the answer, which is always 0.
  RunCommand("cmdsystemaplay -Dplughw:1,0 " + recording);
  const uint8_t reply[1] = {0};
  TC_Response(reply, sizeof(reply));
}

void Manufacture::TestLanguage() {
  // Bounds-checked against the name table. A request without data prints -1.
  if (mPendingLength >= 1 && mPendingData[0] < kLanguageCount) {
    DeviceDebug::Print(DeviceDebug::White, "language(%d): %s%s\n", mPendingData[0], kLanguageNames[mPendingData[0]],
                       "");
  } else {
    DeviceDebug::Print(DeviceDebug::White, "language(%d): %s%s\n", mPendingLength >= 1 ? mPendingData[0] : -1,
                       "UNKNOWN", "");
  }
  Wait(kLanguagePause);
  // The same sound plays whatever the language byte is, and the answer is always 1.
  RunCommand("cmdsystemaplay -Dplughw:1,0 " + Quoted(kLanguageSound));
  const uint8_t reply[1] = {1};
  TC_Response(reply, sizeof(reply));
}

void Manufacture::TestSetSerial() {
  ConfigManager* config = ConfigManager::Instance();
  // More than the nine bytes of a serial number are refused by the store:
  // the answer read back then shows the serial kept.
  config->SetSerialBytes(mPendingData, static_cast<int>(mPendingLength));
  TestGetSerial();
}

void Manufacture::TestGetSerial() {
  ConfigManager* config = ConfigManager::Instance();
  // The stored serial is read again first, so the answer shows what the store holds.
  config->ReadSerial();
  uint8_t reply[ConfigManager::kSerialBytes] = {};
  config->GetSerialBytes(reply);
  TC_Response(reply, sizeof(reply));
}

void Manufacture::TestFinish() {
  // Sent only when the GPS device exists. The answer is 1 either way.
  if (mGps != nullptr) mGps->SendColdStart();
  const uint8_t reply[1] = {1};
  TC_Response(reply, sizeof(reply));
}

void Manufacture::TestDipSwitch() {
  uint8_t reply[4] = {};
  unsigned value = 0;
  if (DevicePButton::ReadSwitches(&value)) {
    // Low bit first: a value of 0b0101 gives 1, 0, 1, 0. A failed read answers four zeros.
    for (int bit = 0; bit < 4; ++bit) reply[bit] = static_cast<uint8_t>((value >> bit) & 1);
  } else {
    KORA_ERROR_LINE(kSource, "read dipswitch failure");
  }
  TC_Response(reply, sizeof(reply));
}

// --- Ethernet ----------------------------------------------------------------------

int Manufacture::IsEthernetUp() {
  // The datagram socket serves only as a handle for SIOCGIFFLAGS and is closed at once.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KORA_ERROR_LINE(kSource, "Unable to create socket.");
    return 0;
  }
  ifreq request = {};
  std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", kEthernet);
  const int result = ioctl(fd, SIOCGIFFLAGS, &request);
  // Saved before close, which may change errno.
  const int error = errno;
  close(fd);
  if (result < 0) {
    KORA_ERROR_LINE(kSource, "Unable to check %s's status. %d", kEthernet, error);
    return 0;
  }
  return (request.ifr_flags & IFF_UP) != 0 ? 1 : 0;
}

void Manufacture::TestEthernet() {
  uint8_t reply[1] = {0};
  // Needs four address bytes and a port byte. With fewer, it answers 0 at once.
  if (mPendingLength < 5) {
    KORA_ERROR_LINE(kSource, "Ethernet: %zu data bytes, 5 needed", mPendingLength);
    TC_Response(reply, sizeof(reply));
    return;
  }
  const uint8_t* data = mPendingData;
  char server[16];
  char box[16];
  char port[4];
  std::snprintf(server, sizeof(server), "%d.%d.%d.%d", data[0], data[1], data[2], data[3]);
  std::snprintf(box, sizeof(box), "%d.%d.%d.%d", data[0], data[1], data[2], 1);
  std::snprintf(port, sizeof(port), "%d", data[4]);
  DeviceDebug::Print(DeviceDebug::White, "server: %s: port: %s%s\n", server, port, "");

  // Taken down first when up, so the interface comes up again with the new address.
  if (IsEthernetUp() != 0) RunCommand("ifconfig eth0 down");
  RunCommand(std::string("ifconfig eth0 ") + box + " netmask 255.255.255.0 up");
  bool up = false;
  // Checks every 100 ms, which is at most 51 checks over 5000 ms, and stops early on a stop
  // request.
  for (milliseconds waited{0}; !mStop.load(); waited += kEthernetUpStep) {
    up = IsEthernetUp() != 0;
    if (up || waited >= kEthernetUpLimit) break;
    mClock.SleepFor(kEthernetUpStep);
  }
  if (up) {
    LogWhite("Ethernet Up OK%s\n", "");
    std::vector<std::string> lines;
    RunCommand(std::string("route add default gw ") + box + " netmask 255.255.255.0 dev eth0", &lines);
    // route says nothing when it succeeds.
    for (const std::string& line : lines) KORA_ERROR_LINE(kSource, "route: %s", line.c_str());
    // Becomes 1 only when a probe round passed.
    reply[0] = static_cast<uint8_t>(EthernetRounds(server, port));
  } else {
    KORA_ERROR_LINE(kSource, "eth0 did not come up within %d ms", static_cast<int>(kEthernetUpLimit.count()));
  }
  // Taken down on every path before the answer, which is 0 or 1.
  RunCommand("ifconfig eth0 down");
  TC_Response(reply, sizeof(reply));
}

int Manufacture::EthernetRounds(const std::string& host, const std::string& port) {
  std::string error;
  // Up to 21 attempts, 300 ms apart, so the gaps alone add 6 s. It stops on the first reply that
  // passes.
  for (int attempt = 0; attempt < kEthernetAttempts && !mStop.load(); ++attempt) {
    if (attempt > 0) mClock.SleepFor(kEthernetAttemptGap);
    std::string reply;
    if (!EthernetProbe::Exchange(host, port, &reply, &error)) continue;
    char shown[EthernetProbe::kReplyLength] = {};
    for (size_t i = 0; i < sizeof(shown); ++i) {
      const char c = i < reply.size() ? reply[i] : ' ';
      // Non-printable bytes show as '.', and a short reply is padded with spaces.
      shown[i] = (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    DeviceDebug::Print(DeviceDebug::White, "Receive(%d): %c%c%c%c%c%c%s\n", static_cast<int>(reply.size()), shown[0],
                       shown[1], shown[2], shown[3], shown[4], shown[5], "");
    if (EthernetProbe::Passed(reply)) return 1;
    // A reply that does not pass replaces the last error, so the final message shows either the
    // last reply or the last exchange failure.
    error = "reply " + std::string(shown, sizeof(shown));
  }
  // The last error goes to stderr; it is empty if a stop came before any attempt.
  std::cerr << "Exception: " << error << std::endl;
  return 0;
}
