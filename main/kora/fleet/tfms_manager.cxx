/*
 * Runs the dispatch thread of the serial link. Construction builds the TFMSTransfers object and
 * lends it to TFMSFileManager. OnCreate opens the port and starts the receiver, transmitter and
 * file threads, and Run then pulls at most one queued frame per 20 ms cycle into ProcessMessage.
 * ProcessMessage looks up the frame's code in kCommands, checks the CRC and the minimum payload as
 * that entry says, and calls the member handler through its pointer. Handlers answer through the
 * TFMSTxManager singleton and hand file work to mTransfers. Stop wakes Run through mWake, then
 * stops the file, transmit and receive threads in that order.
 */
#include "main/kora/fleet/tfms_manager.h"

#include <ctime>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/teltonika_basic_settings.h"
#include "main/kora/fleet/tfms_file_manager.h"
#include "main/kora/fleet/tfms_rx_manager.h"
#include "main/kora/fleet/tfms_tx_manager.h"
#include "main/kora/shutdown.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/system/tools.h"

namespace {
// Codes of the unit's own answer frames. Their table entries use BadCrc::kIgnore, so a damaged one
// is dropped without a reply.
constexpr uint8_t kAck = 0xF5;
constexpr uint8_t kNack = 0xF6;
constexpr uint8_t kEcho = 0x09;
}  // namespace

// The commands of the unit: log line, the payload a handler reads, and
// whether the request is answered (its CRC checked, a bad one NACKed).
const TFMSManager::Command TFMSManager::kCommands[] = {
    {0x7A, "SETDATETIME Command %02x\n", 8, BadCrc::kNack, &TFMSManager::OnSetDateTime},
    {0x7B, "GETDATETIME Command %02x\n", 0, BadCrc::kNack, &TFMSManager::OnGetDateTime},
    {0x7C, "VIDEOREQLIST Command %02x\n", 0, BadCrc::kNack, &TFMSManager::OnEventListRequest},
    {0x7E, "CLEAREVTINFO Command %02x\n", 0, BadCrc::kNack, &TFMSManager::OnClearEvent},
    {0x7F, "VIDEOREQUEST Command %02x %d \n", 9, BadCrc::kNack, &TFMSManager::OnVideoRequest},
    {0x80, "FIRMWAREINFO Command %02x\n", 11, BadCrc::kNack, &TFMSManager::OnDownloadStart},
    {0x81, nullptr, 0, BadCrc::kHandler, &TFMSManager::OnDownloadBlock},
    {0x82, "BAUDRATE Command %02x\n", 1, BadCrc::kNack, &TFMSManager::OnBaudRate},
    {0x83, "REBOOTKORA Command %02x\n", 0, BadCrc::kNack, &TFMSManager::OnReboot},
    {0x8E, "Vehicle Update Command %02x\n", 11, BadCrc::kNack, &TFMSManager::OnDownloadStart},
    {0x8F, nullptr, 0, BadCrc::kHandler, &TFMSManager::OnDownloadBlock},
    {0x91, nullptr, 0, BadCrc::kNack, &TFMSManager::OnEcho},
    {0x96, "Picture Command %02x %02x\n", 8, BadCrc::kNack, &TFMSManager::OnPictureRequest},
    {0x97, "Picture Command %02x %02x\n", 0, BadCrc::kNack, &TFMSManager::OnPictureRequest},
    {0x98, "SETBASICSETTING Command %02x\n", TeltonikaBasicSettings::kRequestPayload, BadCrc::kNack,
     &TFMSManager::OnSetBasicSettings},
    {0x99, "GETBASICSETTING Command %02x\n", 0, BadCrc::kNack, &TFMSManager::OnGetBasicSettings},
    {0x9A, "GETSERIALNUMBER Command %02x\n", 0, BadCrc::kNack, &TFMSManager::OnGetSerialNumber},
    {0x9F, "FILEREDOWNLOAD Command %02x\n", 10, BadCrc::kNack, &TFMSManager::OnFileRetryReq},
    {kAck, nullptr, 0, BadCrc::kIgnore, &TFMSManager::OnAck},
    {kNack, nullptr, 0, BadCrc::kIgnore, &TFMSManager::OnNack},
    {kEcho, nullptr, 0, BadCrc::kIgnore, &TFMSManager::OnIgnored},
};

TFMSManager::TFMSManager(const Clock& clock, std::function<int(const std::string&)> runner) : mClock(clock) {
  DeviceThread::SetClassname("TFMS");
  // The transfers call this lambda once a download is complete. It queues the install job, with
  // the request's id and command, on the TFMSFileManager singleton.
  mTransfers = std::make_unique<TFMSTransfers>(clock, std::move(runner), [](int job, uint16_t id, uint8_t command) {
    TFMSFileManager::Instance()->QueueInstall(job, id, command);
  });
  // The file manager gets a raw pointer to mTransfers, which this object owns. Stop takes it back
  // with SetTransfers(nullptr) unless the file thread is parked.
  TFMSFileManager::Instance()->SetTransfers(mTransfers.get());
}

// The default command runner. Each call builds a DeviceRunner and returns its RunCommand result,
// which the transfers use for their rm and mv.
int TFMSManager::RunCommand(const std::string& command) {
  DeviceRunner runner;
  return runner.RunCommand(command.c_str());
}

TFMSManager::~TFMSManager() {
  // Stop runs first, so Run has left its loop, and the file manager no longer points at mTransfers
  // (unless parked), before the members are destroyed.
  Stop();
  OnDestroy();
}

int TFMSManager::OnCreate() {
  // The base names the object "device_thread.cxx": it goes first, so that
  // the thread runs as "TFMS".
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("TFMS");
  TFMSRxManager* rx = TFMSRxManager::Instance();
  TFMSTxManager* tx = TFMSTxManager::Instance();
  // The rate index saved in the calibration config. OnBaudRate overwrites the same field, so a
  // rate change also holds after a restart.
  const int index = ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSBaudrate;
  // The transmitter writes on the receiver's descriptor, and it gets -1 when the open fails.
  tx->setfd(rx->SerialOpen(index));
  rx->Start(0, 0);
  tx->Start(0, 0);
  TFMSFileManager::Instance()->Start(0, 0);
  // A reboot the unit asked for (or an install) has it read the settings
  // once more.
  ConfigManager* config = ConfigManager::Instance();
  if (config->GetCalibConf()->TELTONIKA_MISCELLANEOUS.send_config) {
    // The flag is cleared before the send and saved right after it, so the settings go out once
    // per request and not at every start.
    config->GetCalibConf()->TELTONIKA_MISCELLANEOUS.send_config = false;
    tx->BasicSettingsSend(0);
    config->WriteConfiguration(false);
  }
  return 0;
}

void TFMSManager::Stop() {
  // mStop is set before the notify, and the notify happens under mWakeLock. Run therefore cannot
  // sit between its predicate check and its wait, so the wakeup is not lost.
  mStop.store(true);
  {
    std::lock_guard<std::mutex> lock(mWakeLock);
    mWake.notify_all();
  }
  StopUntilExit();
  // The jobs hand files to the transfers this object owns: stopped first.
  if (TFMSFileManager* files = TFMSFileManager::Peek()) {
    files->Stop();
    // A parked file thread keeps its pointer. Otherwise the pointer is cleared, so the file
    // manager cannot reach mTransfers once this object is gone.
    if (!files->IsParked()) files->SetTransfers(nullptr);
  }
  if (TFMSTxManager* tx = TFMSTxManager::Peek()) tx->Stop();
  if (TFMSRxManager* rx = TFMSRxManager::Peek()) rx->Stop();
}

void TFMSManager::DeleteBackEnd() {
  // The result of Peek is tested for null, so a missing manager goes straight to the Destroy
  // calls.
  if (TFMSManager* manager = TFMSManager::Peek()) {
    manager->Stop();
    // A "TFMS" parked in a reboot request is left to the process's end, and
    // what it may still reach stays (stopped).
    if (manager->IsParked()) {
      // Release is used rather than Destroy, and the function returns at once. The parked manager
      // and the file, transmit and receive singletons are all left undeleted.
      TFMSManager::Release();
      return;
    }
  }
  TFMSManager::Destroy();
  // A "TFMSFile" parked in a reboot after an install is left likewise.
  TFMSFileManager* files = TFMSFileManager::Peek();
  if (files != nullptr && files->IsParked()) {
    TFMSFileManager::Release();
  } else {
    TFMSFileManager::Destroy();
  }
  TFMSTxManager::Destroy();
  TFMSRxManager::Destroy();
}

void TFMSManager::WaitCycle(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mWakeLock);
  // Returns after `wait`, or as soon as Stop sets mStop. The predicate also covers spurious
  // wakeups and a stop set before the wait began.
  mWake.wait_for(lock, wait, [this] { return mStop.load(); });
}

void TFMSManager::Run() {
  TFMSRxManager* rx = TFMSRxManager::Instance();
  Clock::SteadyTime lastTick = mClock.SteadyNow();
  while (!mStop.load()) {
    WaitCycle(kDispatchCycle);
    if (mStop.load()) break;
    // At most one frame is taken per 20 ms cycle, so a burst stays queued in the receiver and is
    // drained one frame per cycle.
    if (rx->getRecvMessage(&mPacket) == 1) ProcessMessage(&mPacket);
    const Clock::SteadyTime now = mClock.SteadyNow();
    if (now - lastTick >= kTick) {
      // The ticks keep a 100 ms pace: a cycle that ran late does not push
      // the next tick back; after a long stall the pace starts again.
      lastTick = now - lastTick >= 2 * kTick ? now : lastTick + kTick;
      Tick();
    }
  }
}

void TFMSManager::ProcessMessage(TPacket* packet) {
  // A frame outside TPacket's length bounds is dropped without any answer, not even a NACK.
  if (packet->length() < TPacket::kMinLength || packet->length() > TPacket::kMaxLength) return;
  const uint8_t code = packet->command();
  const Command* command = nullptr;
  // The scan does not stop at a match, so a repeated code would take its last entry. Each code in
  // kCommands appears once.
  for (const Command& entry : kCommands) {
    if (entry.code == code) command = &entry;
  }
  if (command == nullptr) {
    DeviceDebug::Print(DeviceDebug::White, "Check Command ID %x \n", code);
    return;
  }
  if (command->logName != nullptr) {
    // An empty payload logs 0 as the second value. Formats with a single conversion ignore it.
    const uint8_t first = packet->payloadSize() > 0 ? packet->payload()[0] : 0;
    DeviceDebug::Print(DeviceDebug::White, command->logName, code, first);
  }
  TFMSTxManager* tx = TFMSTxManager::Instance();
  // kHandler entries (download blocks) skip this check. TFMSTransfers::OnDownloadBlock checks the
  // CRC itself and counts a failure toward its error limit.
  if (command->badCrc != BadCrc::kHandler && !CRC_Check(packet)) {
    if (command->badCrc == BadCrc::kNack) tx->NackSend(packet->id(), code, 1, kNackCrc);
    return;
  }
  // The length is checked only after the CRC, so a corrupted frame gets NACK 0, not 5. Example:
  // 0x7A needs 8 bytes for its time, so a 6-byte payload gets NACK 5.
  if (packet->payloadSize() < command->minPayload) {
    tx->NackSend(packet->id(), code, 1, kNackRefused);
    return;
  }
  (this->*command->handler)(*packet);
}

void TFMSManager::OnSetDateTime(const TPacket& packet) {
  TFMSTxManager* tx = TFMSTxManager::Instance();
  // Milliseconds since the epoch, little-endian. Example: 1500 gives 1 second, and the log shows
  // ".500".
  const uint64_t ms = bytecodec::GetLe64(packet.payload());
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm utc{};
  std::tm local{};
  // A time that gmtime_r or localtime_r cannot convert is refused with NACK 5 before the clock is
  // touched.
  if (ms / 1000 > static_cast<uint64_t>(INT64_MAX) || gmtime_r(&seconds, &utc) == nullptr ||
      localtime_r(&seconds, &local) == nullptr) {
    tx->NackSend(packet.id(), packet.command(), 1, kNackRefused);
    return;
  }
  char text[32] = {};
  // The local time serves only the log line. The clock is set from the UTC fields.
  strftime(text, sizeof(text), "%Y.%m.%d %H:%M:%S", &local);
  DeviceDebug::Print(DeviceDebug::White, "Set Time %s.%03u\n", text, static_cast<unsigned>(ms % 1000));
  // kRtcCommand is passed along with the UTC time. A false result gets NACK 5; otherwise the
  // request is ACKed.
  if (!SetClockFromUtc(utc, kRtcCommand)) {
    tx->NackSend(packet.id(), packet.command(), 1, kNackRefused);
    return;
  }
  tx->AckSend(packet.id(), packet.command(), 0, 0);
}

void TFMSManager::OnGetDateTime(const TPacket& packet) { TFMSTxManager::Instance()->TimeAndDateSend(packet.id()); }

void TFMSManager::OnGetSerialNumber(const TPacket& packet) { TFMSTxManager::Instance()->SerialNumSend(packet.id()); }

void TFMSManager::OnEcho(const TPacket& packet) { TFMSTxManager::Instance()->EchoBack(&packet); }

void TFMSManager::OnBaudRate(const TPacket& packet) {
  // minPayload 1 in the table guarantees this byte exists.
  const int index = packet.payload()[0];
  // The ACK is sent first, while the old rate still holds. The index is saved so that later starts
  // use the new rate, and kReopenDelay (100 ms) passes on this thread before the port is reopened.
  TFMSTxManager::Instance()->DirectAckSend(packet.id(), packet.command());
  ConfigManager* config = ConfigManager::Instance();
  config->GetCalibConf()->Miscellaneous.FMSBaudrate = static_cast<uint8_t>(index);
  config->WriteConfiguration(false);
  mClock.SleepFor(kReopenDelay);
  ReopenPort(index);
}

void TFMSManager::ReopenPort(int index) {
  TFMSTxManager* tx = TFMSTxManager::Instance();
  TFMSRxManager* rx = TFMSRxManager::Instance();
  // The transmitter's writer lock is held across the reopen, so no send uses the descriptor while
  // SerialOpen closes it and opens the new one.
  std::unique_lock<std::mutex> writer = tx->LockWriter();
  tx->setfdLocked(rx->SerialOpen(index));
}

void TFMSManager::OnReboot(const TPacket& packet) {
  // The ACK goes out first. The saved send_config then makes the next OnCreate send the basic
  // settings, and kRebootDelay (50 ms) passes before the power-off request.
  TFMSTxManager::Instance()->AckSend(packet.id(), packet.command(), 0, 0);
  ConfigManager* config = ConfigManager::Instance();
  config->GetCalibConf()->TELTONIKA_MISCELLANEOUS.send_config = true;
  config->WriteConfiguration(false);
  mClock.SleepFor(kRebootDelay);
  DeviceDebug::Print(DeviceDebug::White, "Teltonika reboot req%s\n", "");
  RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
}

void TFMSManager::Tick() {
  // The event report is skipped while the port is closed (descriptor -1). The transfer time-outs
  // are checked either way.
  if (TFMSRxManager::Instance()->GetSerialFd() >= 0) TFMSTxManager::Instance()->EventSend();
  mTransfers->CheckTimeout();
}

void TFMSManager::OnPictureRequest(const TPacket& packet) {
  // Only one upload runs at a time. A running or already queued upload makes a new request get
  // NACK 5.
  if (mTransfers->UploadBusy()) {
    TFMSTxManager::Instance()->NackSend(packet.id(), packet.command(), 1, kNackRefused);
    return;
  }
  // The queued flag covers the gap until an upload starts; StartUploadLocked clears it then. A
  // false result leaves nothing queued.
  if (TFMSFileManager::Instance()->setSnapshotInfo(&packet)) mTransfers->SetUploadQueued(true);
}

void TFMSManager::OnVideoRequest(const TPacket& packet) {
  if (mTransfers->UploadBusy()) {
    TFMSTxManager::Instance()->NackSend(packet.id(), packet.command(), 1, kNackRefused);
    return;
  }
  // Nothing is recorded: the request is let go.
  if (TFMSFileManager::Instance()->setVideoInfo(&packet)) mTransfers->SetUploadQueued(true);
}

void TFMSManager::OnDownloadStart(const TPacket& packet) { mTransfers->OnDownloadStart(packet); }

void TFMSManager::OnDownloadBlock(const TPacket& packet) { mTransfers->OnDownloadBlock(packet); }

void TFMSManager::OnFileRetryReq(const TPacket& packet) { mTransfers->OnFileRetryReq(packet); }

void TFMSManager::OnAck(const TPacket& packet) { mTransfers->OnAck(packet); }

void TFMSManager::OnNack(const TPacket& packet) { mTransfers->OnNack(packet); }

void TFMSManager::OnGetBasicSettings(const TPacket& packet) {
  TFMSTxManager::Instance()->BasicSettingsSend(packet.id());
}

// Applied and saved; the unit gets no answer on success.
void TFMSManager::OnSetBasicSettings(const TPacket& packet) {
  ConfigManager* config = ConfigManager::Instance();
  // The payload holds at least TeltonikaBasicSettings::kRequestPayload bytes, as the table's
  // minPayload ensures.
  TeltonikaBasicSettings::Apply(packet.payload(), config->GetCalibConf());
  config->WriteConfiguration(false);
}

void TFMSManager::OnEventListRequest(const TPacket& packet) {
  TFMSFileManager* files = TFMSFileManager::Instance();
  evt_info_data record;
  // Only record 0 is read. It is sent with the total count, and a result other than 1 gets NACK 5.
  if (files->ReadEvtInfo(0, &record) != 1) {
    TFMSTxManager::Instance()->NackSend(packet.id(), packet.command(), 1, kNackRefused);
    return;
  }
  TFMSTxManager::Instance()->EvtInfoSend(packet.id(), files->ReadTotalCount(), 0, record);
}

void TFMSManager::OnClearEvent(const TPacket& packet) {
  TFMSTxManager* tx = TFMSTxManager::Instance();
  // A result of 1 is ACKed; any other gets NACK 5.
  if (TFMSFileManager::Instance()->RemoveEvtInfo() == 1) {
    tx->AckSend(packet.id(), packet.command(), 0, 0);
  } else {
    tx->NackSend(packet.id(), packet.command(), 1, kNackRefused);
  }
}

// Echo frames end here with no answer, and a bad CRC on them is silent too.
void TFMSManager::OnIgnored(const TPacket& /*packet*/) {}
