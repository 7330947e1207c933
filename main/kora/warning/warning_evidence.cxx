/*
 * Turns warning states into evidence: record clips, fleet-server and SD snapshots, Vidori
 * snapshots and TFMS event records. Each kind is table-driven, mapping inclusive state ranges to a
 * clip code, snapshot kind or record kind. Repeats are rate-limited by steady-clock stamps kept in
 * the object, one per snapshot kind and target. `LoadSettings` copies the snapshot switches into
 * `mSettings` and must run before the snapshot calls read them. A snapshot that failed is stamped
 * back in time, so it is retried after `kPictureRetry` instead of after the whole interval.
 */
#include "main/kora/warning/warning_evidence.h"

#include <cstdio>
#include <cstring>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/record/record_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"

// Namespace-scope definitions of the static constexpr members, which are needed when they are
// odr-used before C++17.
constexpr std::chrono::seconds WarningEvidence::kShortInterval;
constexpr std::chrono::seconds WarningEvidence::kLongInterval;
constexpr std::chrono::seconds WarningEvidence::kSdHoldOff;
constexpr std::chrono::seconds WarningEvidence::kPictureRetry;
constexpr std::chrono::seconds WarningEvidence::kVidoriInterval;

namespace {

constexpr char kNotListed[] = "Not listed";

// The clip code of each state that has one.
struct RecordCode {
  // The range is inclusive and compared by enum value, so any state whose value lies between
  // `first` and `last` matches.
  KORA_NOTIFY_STATE first;
  KORA_NOTIFY_STATE last;
  const char* code;
};
const RecordCode kRecordCodes[] = {
    {KORA_NOTIFY_DISTRACTION_1, KORA_NOTIFY_DISTRACTION_2, "DIS"},
    {KORA_NOTIFY_HEADDOWN_1, KORA_NOTIFY_HEADDOWN_2, "HED"},
    {KORA_NOTIFY_DROWSINESS_1, KORA_NOTIFY_DROWSINESS_2, "DRO"},
    {KORA_NOTIFY_YAWNING_2, KORA_NOTIFY_YAWNING_2, "YAW"},
    {KORA_NOTIFY_SMOKING, KORA_NOTIFY_SMOKING, "SMO"},
    {KORA_NOTIFY_PHONE, KORA_NOTIFY_PHONE, "PHO"},
    {KORA_NOTIFY_CAMERA_BLOCKED, KORA_NOTIFY_CAMERA_BLOCKED, "CAM"},
};

// States that make no clip, without complaint.
bool WithoutClip(KORA_NOTIFY_STATE state) {
  // These return from `SendRecEvent` silently. Any other state without a `kRecordCodes` row prints
  // an error.
  return state == KORA_NOTIFY_NONE || state == KORA_NOTIFY_ABSENCE || state == KORA_NOTIFY_NO_WARNING ||
         state == KORA_NOTIFY_YAWNING_1 || state == KORA_NOTIFY_SEATBELT;
}

// The snapshot kinds of the warnings, in the order they are looked at; the
// index is also that of the kind's stamps.
struct SnapshotKind {
  SANPSHOT_TYPE kind;
  // A pointer to the member of `SnapshotSettings` that switches this kind on, read as
  // `mSettings.*setting`.
  bool SnapshotSettings::*setting;
  KORA_NOTIFY_STATE first;
  KORA_NOTIFY_STATE last;
  // A young SD snapshot of this kind ends the SD check (the kinds after it
  // are not looked at).
  bool youngSdEndsCheck;
};
// Order matters to `SaveSnapshotToSD`: a young SD stamp for smoking stops the loop, so seatbelt,
// which comes after it, is not checked in that call.
const SnapshotKind kSnapshotRows[] = {
    {SNAPSHOT_DROWSINESS, &SnapshotSettings::drowsiness, KORA_NOTIFY_DROWSINESS_1, KORA_NOTIFY_DROWSINESS_2, false},
    {SNAPSHOT_DISTRACTION, &SnapshotSettings::distraction, KORA_NOTIFY_DISTRACTION_1, KORA_NOTIFY_DISTRACTION_2,
     false},
    {SNAPSHOT_YAWNING, &SnapshotSettings::yawn, KORA_NOTIFY_YAWNING_2, KORA_NOTIFY_YAWNING_2, false},
    {SNAPSHOT_PHONE, &SnapshotSettings::phone, KORA_NOTIFY_PHONE, KORA_NOTIFY_PHONE, false},
    {SNAPSHOT_SMOKING, &SnapshotSettings::smoking, KORA_NOTIFY_SMOKING, KORA_NOTIFY_SMOKING, true},
    {SNAPSHOT_SEATBELT, &SnapshotSettings::seatbelt, KORA_NOTIFY_SEATBELT, KORA_NOTIFY_SEATBELT, false},
};
// Row index i is also the index into `mFleetTaken` and `mSdTaken`, so the row count must equal
// `kSnapshotKinds`.
static_assert(sizeof(kSnapshotRows) / sizeof(kSnapshotRows[0]) == WarningEvidence::kSnapshotKinds,
              "one row per snapshot kind");

// The TFMS record of each state that has one, and the setting that allows
// it.
struct EvtInfoKind {
  KORA_NOTIFY_STATE state;
  // Written with a wall-clock millisecond time. Yawning's record is allowed by the drowsiness
  // setting.
  int kind;
  bool CalibTeltonika::*setting;
};
const EvtInfoKind kEvtInfoKinds[] = {
    {KORA_NOTIFY_DISTRACTION_1, 2, &CalibTeltonika::save_distration_evt_info},
    {KORA_NOTIFY_DROWSINESS_1, 1, &CalibTeltonika::save_drowsiness_evt_info},
    {KORA_NOTIFY_YAWNING_2, 4, &CalibTeltonika::save_drowsiness_evt_info},
    {KORA_NOTIFY_SMOKING, 16, &CalibTeltonika::save_smoke_evt_info},
    {KORA_NOTIFY_PHONE, 8, &CalibTeltonika::save_phone_evt_info},
    {KORA_NOTIFY_SEATBELT, 32, &CalibTeltonika::save_seatbelt_evt_info},
};
constexpr int kEvtInfoNotListed = 64;

bool Recording() {
  const SharedData* board = SharedManager::Board();
  // A missing board counts as not recording.
  return board != nullptr && board->GetRecord();
}

// Whether the board's current face name is "Not listed" (compared inside
// the 20-byte field, which may lack a terminator).
bool FaceNotListed() {
  const SharedData* board = SharedManager::Board();
  if (board == nullptr) return false;
  // Zeroed first. `strncmp` stops at `kNameSize` bytes, so an unterminated name is still compared
  // within bounds.
  unsigned char name[SharedData::kNameSize] = {};
  int length = 0;
  board->GetCurrentFaceName(name, length);
  return std::strncmp(reinterpret_cast<const char*>(name), kNotListed, sizeof(name)) == 0;
}

void SendClip(const char* code) {
  Neighbours::Get().RecordManagerSend(RECORD_MSG_DSM_CLIP, const_cast<char*>(code), nullptr, nullptr, nullptr);
}

}  // namespace

WarningEvidence::WarningEvidence(const Clock& clock) : mClock(clock) {}

void WarningEvidence::LoadSettings() {
  ConfigManager* config = ConfigManager::Instance();
  const CalibMiscellaneous& misc = config->GetCalibConf()->Miscellaneous;
  const bool vss = config->IsVSS();
  mFleetFormat = misc.FMSFormat;
  mSettings.option = misc.Snapshot_option;
  mSettings.drowsiness = misc.Snapshot;
  mSettings.distraction = misc.Snapshot_distraction;
  mSettings.yawn = misc.Snapshot_yawn;
  // With Geotab the not-listed snapshot is forced off. The four switches below need VSS as well as
  // their own setting.
  mSettings.notListed = mFleetFormat == kFleetGeotab ? false : misc.Snapshot_notlisted;
  mSettings.phone = misc.Snapshot_phone;
  mSettings.smoking = misc.Snapshot_smoking;
  mSettings.absence = vss && misc.Snapshot_absence;
  mSettings.gsensor = vss && misc.Snapshot_gsensor;
  mSettings.camBlock = vss && misc.Snapshot_cam_block;
  mSettings.seatbelt = vss && misc.Snapshot_seatbelt;
  mSettings.camerablock = misc.Camerablock;
}

bool WarningEvidence::Younger(const Stamp& stamp, std::chrono::seconds interval) const {
  // An empty stamp is never young, so a kind that was never taken is due at once.
  return stamp.has_value() && mClock.SteadyNow() - *stamp < interval;
}

// A picture that was not taken (no frame from the algorithm in time, the
// card busy) would otherwise be lost for the whole hold-off, often the
// whole warning.
WarningEvidence::Stamp WarningEvidence::TakenAt(bool taken, std::chrono::seconds holdOff) const {
  const Clock::SteadyTime now = mClock.SteadyNow();
  // A failed picture is backdated by `holdOff - kPictureRetry`. Example: with a 60 s hold-off and
  // a 10 s retry, the stamp is set 50 s back, so `Younger` turns false 10 s later.
  return taken ? now : now - (holdOff - kPictureRetry);
}

void WarningEvidence::SendRecEvent(KORA_NOTIFY_STATE state) {
  if (!Recording() || WithoutClip(state)) return;
  for (const RecordCode& row : kRecordCodes) {
    // The first row whose range holds the state sends its code. Each state sends at most one clip.
    if (state >= row.first && state <= row.last) {
      SendClip(row.code);
      return;
    }
  }
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default,
                     "%s:%s:%d: error: unsupported notify event%s\n", "notify_manager", "SendRecEvent", 254, "");
}

void WarningEvidence::SendAbsenceEvent() {
  // The absence clip "NF" needs both recording and a nonzero `absence_alarm`.
  if (Recording() && ConfigManager::Instance()->GetCalibConf()->Miscellaneous.absence_alarm != 0) SendClip("NF");
}

void WarningEvidence::SendVidoriSnapshot(KORA_NOTIFY_STATE state) {
  const Clock::SteadyTime now = mClock.SteadyNow();
  if (state == KORA_NOTIFY_DROWSINESS_1 || state == KORA_NOTIFY_DROWSINESS_2) {
    // Drowsiness and yawning keep separate stamps, so each is limited to one snapshot per
    // `kVidoriInterval`. Other states do nothing here.
    if (Younger(mVidoriDrowsiness, kVidoriInterval)) return;
    std::printf("SNAP_DROWSINESS #2 %d\n", 1);
    Neighbours::Get().VidoriManagerMakeSnapshot(SNAPSHOT_DROWSINESS);
    mVidoriDrowsiness = now;
  } else if (state == KORA_NOTIFY_YAWNING_2) {
    if (mVidoriYawn.has_value()) {
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *mVidoriYawn);
      std::printf("Time %d > %d\n", static_cast<int>(kVidoriInterval.count()), static_cast<int>(since.count()));
      if (since < kVidoriInterval) return;
    }
    Neighbours::Get().VidoriManagerMakeSnapshot(SNAPSHOT_YAWNING);
    mVidoriYawn = now;
  }
}

void WarningEvidence::SendSnapshot(KORA_NOTIFY_STATE state) {
  if (mFleetFormat == kFleetVidori) {
    SendVidoriSnapshot(state);
    return;
  }
  // `Snapshot_option` 1 selects the short interval, and any other value the long one.
  const std::chrono::seconds interval = mSettings.option == 1 ? kShortInterval : kLongInterval;
  for (int i = 0; i < kSnapshotKinds; ++i) {
    const SnapshotKind& row = kSnapshotRows[i];
    // The stamp is checked before the setting and the state. A young stamp skips its kind whatever
    // state arrives.
    if (Younger(mFleetTaken[i], interval)) continue;
    if (!(mSettings.*row.setting) || state < row.first || state > row.last) continue;
    // `FMSManagerSnapshot`'s result decides whether the stamp is now or backdated for a retry.
    mFleetTaken[i] = TakenAt(Neighbours::Get().FMSManagerSnapshot(row.kind, false), interval);
  }
}

void WarningEvidence::SaveSnapshotToSD(KORA_NOTIFY_STATE state) {
  for (int i = 0; i < kSnapshotKinds; ++i) {
    const SnapshotKind& row = kSnapshotRows[i];
    if (Younger(mSdTaken[i], kSdHoldOff)) {
      // Only the smoking row has this flag set.
      if (row.youngSdEndsCheck) return;
      continue;
    }
    if (!(mSettings.*row.setting) || state < row.first || state > row.last) continue;
    mSdTaken[i] = TakenAt(Neighbours::Get().FMSManagerSnapshotSD(row.kind), kSdHoldOff);
  }
}

void WarningEvidence::SendSnapshotFaceID(unsigned speed) {
  // Needs the setting, a speed of 0 and the face "Not listed". `mNotListedSnapshotDone` is set
  // below and cleared nowhere in this file, so this object sends at most one such snapshot.
  if (mNotListedSnapshotDone || !mSettings.notListed || speed != 0 || !FaceNotListed()) return;
  Neighbours::Get().FMSManagerSnapshot(SNAPSHOT_NOT_LISTED, false);
  mNotListedSnapshotDone = true;
}

void WarningEvidence::SendSnapshotFromService(int kind) {
  Neighbours& neighbours = Neighbours::Get();
  if (kind == 1) {
    if (mFleetFormat == kFleetVidori) {
      const SharedData* board = SharedManager::Board();
      // With Vidori, the absence snapshot is skipped only when the board reports the camera
      // covered. A missing board does not block it.
      if (board == nullptr || !board->GetCameraCovered()) neighbours.VidoriManagerMakeSnapshot(SNAPSHOT_ABSENCE);
    } else if (mSettings.absence) {
      std::printf("SNAP_ABSENCE\n");
      neighbours.FMSManagerSnapshot(SNAPSHOT_ABSENCE, false);
      neighbours.FMSManagerSnapshotSD(SNAPSHOT_ABSENCE);
    }
  } else if (kind == 2) {
    const std::chrono::seconds interval = mSettings.option == 1 ? kShortInterval : kLongInterval;
    // The shock snapshot shares `Snapshot_option`'s interval with the warning snapshots but has
    // its own stamp.
    if (!mSettings.gsensor || Younger(mShock, interval)) return;
    std::printf("SNAP_GSENSOR\n");
    if (mFleetFormat != kFleetVidori) {
      neighbours.FMSManagerSnapshot(SNAPSHOT_SHOCK, false);
      neighbours.FMSManagerSnapshotSD(SNAPSHOT_SHOCK);
    }
    // Stamped even with Vidori, where nothing is sent, so the rate limit still applies.
    mShock = mClock.SteadyNow();
  }
}

void WarningEvidence::SaveEvtInfo(KORA_NOTIFY_STATE state, unsigned speed) {
  const CalibTeltonika& settings = ConfigManager::Instance()->GetCalibConf()->TELTONIKA_MISCELLANEOUS;
  const long long timeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(mClock.WallNow().time_since_epoch()).count();
  Neighbours& neighbours = Neighbours::Get();
  // The not-listed record is written once per stretch of "Not listed" at speed 0. A listed face
  // re-arms it, while a moving vehicle leaves the flag as it is.
  if (settings.save_notlisted_evt_info && speed == 0) {
    if (!FaceNotListed()) {
      mNotListedRecordWritten = false;
    } else if (!mNotListedRecordWritten) {
      neighbours.TFMSFileManagerWitreEvtInfo(kEvtInfoNotListed, static_cast<unsigned long long>(timeMs));
      std::printf("listed_evt %lld p %d c %d \n", timeMs, static_cast<int>(mLastEvtState), static_cast<int>(state));
      mNotListedRecordWritten = true;
    }
  }
  // A state equal to the last written one writes nothing. Example: DROWSINESS_1 twice writes one
  // record.
  if (state == mLastEvtState) return;
  for (const EvtInfoKind& row : kEvtInfoKinds) {
    if (row.state != state) continue;
    std::printf("SaveEvtInfo %lld p %d c %d \n", timeMs, static_cast<int>(mLastEvtState), static_cast<int>(state));
    // `mLastEvtState` changes only when a record is written. Example: DROWSINESS_1, then PHONE
    // with its setting off, then DROWSINESS_1 again writes only the first. States without a row
    // change nothing.
    if (settings.*row.setting) {
      neighbours.TFMSFileManagerWitreEvtInfo(row.kind, static_cast<unsigned long long>(timeMs));
      mLastEvtState = state;
    }
    return;
  }
}
