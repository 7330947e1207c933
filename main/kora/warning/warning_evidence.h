// WarningEvidence: turns a chosen warning state into lasting evidence: a
// driver-monitoring clip tagged with a three-letter code (recorder), fleet
// and SD-card snapshots (fleet back-ends) and, for the TFMS back-end,
// event-information records. Every neighbour is reached through the
// Neighbours seam.
//
// Owned by NotifyManager; everything runs on the warning thread under its
// lock, except SendSnapshotFromService, which the service thread calls and
// which touches only the shock snapshot's stamp. Rate limits run on the
// steady clock; a kind never taken before is never held back. TFMS records
// are stamped with the wall clock in milliseconds.
#ifndef MAIN_KORA_WARNING_EVIDENCE_H_
#define MAIN_KORA_WARNING_EVIDENCE_H_

#include <chrono>
#include <cstdint>
#include <optional>

#include "main/kora/base/clock.h"
#include "main/kora/warning/notify_types.h"

class SharedData;

// The snapshot settings as NotifyManager copied them at its start.
struct SnapshotSettings {
  uint8_t option = 0;  // Snapshot_option: 1 = the short fleet interval
  bool drowsiness = false;
  bool distraction = false;
  bool yawn = false;
  bool notListed = false;  // 0 with the Geotab back-end
  bool phone = false;
  bool smoking = false;
  // Only on models with the vehicle speed signal; else false.
  bool absence = false;
  bool gsensor = false;
  bool camBlock = false;
  bool seatbelt = false;
  uint8_t camerablock = 0;  // Camerablock: the covered-lens alarm rule
};

class WarningEvidence {
 public:
  // Fleet formats that matter here.
  static constexpr int kFleetDlc = 2;
  static constexpr int kFleetGeotab = 3;
  static constexpr int kFleetTfms = 6;
  static constexpr int kFleetVidori = 7;

  static constexpr std::chrono::seconds kShortInterval{10};
  static constexpr std::chrono::seconds kLongInterval{30};
  static constexpr std::chrono::seconds kSdHoldOff{10};
  static constexpr std::chrono::seconds kPictureRetry{1};
  static constexpr std::chrono::seconds kVidoriInterval{30};
  // The snapshot kinds of the warnings, each with its own stamps.
  static constexpr int kSnapshotKinds = 6;

  explicit WarningEvidence(const Clock& clock);

  // Copies the snapshot settings and the fleet format from the settings.
  void LoadSettings();
  const SnapshotSettings& Settings() const { return mSettings; }
  int FleetFormat() const { return mFleetFormat; }

  // A driver-monitoring clip with the state's code, while recording.
  void SendRecEvent(KORA_NOTIFY_STATE state);
  // The clip of a driver's absence ("NF"), while recording and with the
  // absence alarm on.
  void SendAbsenceEvent();
  // Fleet snapshots of the state (every format but TFMS): one of a kind
  // every 10 or 30 s (the snapshot option).
  void SendSnapshot(KORA_NOTIFY_STATE state);
  // SD-card snapshots of the state (every format but TFMS): one of a kind
  // every kSdHoldOff.
  // A picture that was not taken (or not stored) is tried again after
  // kPictureRetry while the state lasts.
  void SaveSnapshotToSD(KORA_NOTIFY_STATE state);
  // TFMS event-information records (TFMS only); `speed` is the pass's.
  void SaveEvtInfo(KORA_NOTIFY_STATE state, unsigned speed);
  // The one "driver not listed" fleet snapshot of the run.
  void SendSnapshotFaceID(unsigned speed);
  // From the service thread: kind 1 absence, 2 shock.
  void SendSnapshotFromService(int kind);

 private:
  using Stamp = std::optional<Clock::SteadyTime>;

  // Whether `stamp` was set less than `interval` ago.
  bool Younger(const Stamp& stamp, std::chrono::seconds interval) const;
  // The stamp of a picture of a kind held off for `holdOff`: now when it
  // was taken, else kPictureRetry short of the hold-off ago.
  Stamp TakenAt(bool taken, std::chrono::seconds holdOff) const;
  void SendVidoriSnapshot(KORA_NOTIFY_STATE state);

  const Clock& mClock;
  SnapshotSettings mSettings;
  int mFleetFormat = 0;
  Stamp mFleetTaken[kSnapshotKinds];
  Stamp mSdTaken[kSnapshotKinds];
  Stamp mVidoriDrowsiness;
  Stamp mVidoriYawn;
  Stamp mShock;
  bool mNotListedSnapshotDone = false;
  bool mNotListedRecordWritten = false;
  KORA_NOTIFY_STATE mLastEvtState = KORA_NOTIFY_NONE;
};

#endif  // MAIN_KORA_WARNING_EVIDENCE_H_
