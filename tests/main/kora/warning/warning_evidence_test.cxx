// WarningEvidence with recording neighbours on a driven clock: clip codes,
// fleet and SD snapshot rate limits, the TFMS records, the not-listed
// snapshot and the service thread's absence and shock snapshots.
#include "main/kora/warning/warning_evidence.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/main/kora/warning/warning_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// Adds the evidence under test to the warning fixture. It is made lazily, so the settings a test
// sets first are the ones it loads.
class WarningEvidenceTest : public WarningFixture {
 protected:
  // The evidence with the settings as they stand now.
  WarningEvidence& Evidence() {
    if (!evidence) {
      // After evidence.reset() the next call builds a new one with the current settings and no
      // remembered stamps or states.
      evidence = std::make_unique<WarningEvidence>(clock);
      evidence->LoadSettings();
    }
    return *evidence;
  }
  // Fills the whole name field with `fill`, then copies at most the field's size of `name` over
  // it. With the default fill, a shorter name ends in a terminator; with another fill, or a name
  // as long as the field, it has none.
  void SetFaceName(const std::string& name, char fill = '\0') {
    unsigned char field[SharedData::kNameSize];
    std::fill(std::begin(field), std::end(field), static_cast<unsigned char>(fill));
    std::copy(name.begin(), name.begin() + std::min(name.size(), sizeof(field)), field);
    board->SetCurrentFaceName(field, 0);
  }

  std::unique_ptr<WarningEvidence> evidence;
};

TEST_F(WarningEvidenceTest, ClipCodeByStateWhileRecording) {
  struct Case {
    KORA_NOTIFY_STATE state;
    const char* code;  // null: no clip
  };
  const Case cases[] = {
      {KORA_NOTIFY_DISTRACTION_1, "DIS"}, {KORA_NOTIFY_DISTRACTION_2, "DIS"}, {KORA_NOTIFY_HEADDOWN_1, "HED"},
      {KORA_NOTIFY_HEADDOWN_2, "HED"},    {KORA_NOTIFY_DROWSINESS_1, "DRO"},  {KORA_NOTIFY_DROWSINESS_2, "DRO"},
      {KORA_NOTIFY_YAWNING_2, "YAW"},     {KORA_NOTIFY_SMOKING, "SMO"},       {KORA_NOTIFY_PHONE, "PHO"},
      {KORA_NOTIFY_CAMERA_BLOCKED, "CAM"}, {KORA_NOTIFY_NONE, nullptr},       {KORA_NOTIFY_ABSENCE, nullptr},
      {KORA_NOTIFY_NO_WARNING, nullptr},  {KORA_NOTIFY_YAWNING_1, nullptr},   {KORA_NOTIFY_SEATBELT, nullptr},
  };
  LogCapture log;
  // Every state is tried with recording off and then on; only the recording pass with a listed
  // code sends a clip.
  for (bool recording : {false, true}) {
    board->SetRecord(recording);
    for (const Case& c : cases) {
      Evidence().SendRecEvent(c.state);
      const Lines expected =
          recording && c.code != nullptr ? Lines{std::string("RecordManager::Send 6 ") + c.code} : Lines{};
      // Take empties the recorded lines, so each case is compared on its own.
      EXPECT_EQ(neighbours.Take(), expected) << "state " << c.state << " recording " << recording;
    }
  }
  // None of the listed states, including those with no clip, counts as unsupported.
  EXPECT_EQ(log.Count("error: unsupported notify event"), 0);
  // A diagnosis state sends nothing and logs the unsupported error exactly once.
  Evidence().SendRecEvent(KORA_NOTIFY_DIAGNOSIS_0x04);
  EXPECT_EQ(neighbours.Take(), Lines{});
  EXPECT_EQ(log.Count("notify_manager:SendRecEvent:254: error: unsupported notify event"), 1);
}

TEST_F(WarningEvidenceTest, AbsenceClipOnlyWithTheAlarmOnAndRecording) {
  board->SetRecord(true);
  conf->Miscellaneous.absence_alarm = 0;
  // The three calls are: alarm 0 while recording, alarm 2 while recording, and alarm 2 with
  // recording off. Only the middle one sends a clip.
  Evidence().SendAbsenceEvent();
  conf->Miscellaneous.absence_alarm = 2;
  Evidence().SendAbsenceEvent();
  board->SetRecord(false);
  Evidence().SendAbsenceEvent();
  EXPECT_EQ(neighbours.Take(), Lines{"RecordManager::Send 6 NF"});
}

TEST_F(WarningEvidenceTest, FleetSnapshotIntervalFollowsTheOption) {
  conf->Miscellaneous.Snapshot = true;
  for (uint8_t option : {1, 0, 2}) {
    conf->Miscellaneous.Snapshot_option = option;
    // A new evidence for each option, so the previous option's stamps do not hold the first
    // picture off.
    evidence.reset();
    Evidence().SendSnapshot(KORA_NOTIFY_DROWSINESS_1);
    clock.Advance(seconds(12));
    Evidence().SendSnapshot(KORA_NOTIFY_DROWSINESS_2);
    const size_t afterTwelve = neighbours.Take().size();
    clock.Advance(seconds(18));
    Evidence().SendSnapshot(KORA_NOTIFY_DROWSINESS_1);
    const Lines afterThirty = neighbours.Take();
    if (option == 1) {
      // With option 1, both the picture at 0 s and the one at 12 s go out, so its hold-off is no
      // longer than 12 s.
      EXPECT_EQ(afterTwelve, 2u);
      EXPECT_EQ(afterThirty, Lines{"FMSManager::Snapshot 0 0"});  // 18 s after the one at 12 s
    } else {
      // With the other options the picture at 12 s is held off but the one at 30 s goes, so their
      // hold-off lies above 12 s and no higher than 30 s.
      EXPECT_EQ(afterTwelve, 1u) << "option " << int(option);
      EXPECT_EQ(afterThirty, Lines{"FMSManager::Snapshot 0 0"}) << "option " << int(option);
    }
  }
}

TEST_F(WarningEvidenceTest, SnapshotKindsBySettingAndStateWithOwnStamps) {
  MakeVss();
  conf->Miscellaneous.Snapshot_distraction = true;
  conf->Miscellaneous.Snapshot_yawn = true;
  conf->Miscellaneous.Snapshot_phone = true;
  conf->Miscellaneous.Snapshot_seatbelt = true;
  for (KORA_NOTIFY_STATE state : {KORA_NOTIFY_DROWSINESS_2, KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_YAWNING_1,
                                  KORA_NOTIFY_YAWNING_2, KORA_NOTIFY_PHONE, KORA_NOTIFY_SMOKING,
                                  KORA_NOTIFY_SEATBELT, KORA_NOTIFY_HEADDOWN_2, KORA_NOTIFY_DISTRACTION_1}) {
    Evidence().SendSnapshot(state);
    Evidence().SaveSnapshotToSD(state);
  }
  // The nine states give four pairs of lines, a fleet call and then an SD call for each kind.
  // Kinds taken one right after another do not hold each other off.
  EXPECT_EQ(neighbours.Take(), (Lines{"FMSManager::Snapshot 1 0", "FMSManager::SnapshotSD 1",
                                      "FMSManager::Snapshot 2 0", "FMSManager::SnapshotSD 2",
                                      "FMSManager::Snapshot 3 0", "FMSManager::SnapshotSD 3",
                                      "FMSManager::Snapshot 9 0", "FMSManager::SnapshotSD 9"}));
}

TEST_F(WarningEvidenceTest, SeatBeltGetsNoSdSnapshotWithinTenSecondsOfASmokingOne) {
  MakeVss();
  conf->Miscellaneous.Snapshot_smoking = true;
  conf->Miscellaneous.Snapshot_seatbelt = true;
  Evidence().SendSnapshot(KORA_NOTIFY_SMOKING);
  Evidence().SaveSnapshotToSD(KORA_NOTIFY_SMOKING);
  EXPECT_EQ(neighbours.Take(), (Lines{"FMSManager::Snapshot 4 0", "FMSManager::SnapshotSD 4"}));
  clock.Advance(seconds(5));
  Evidence().SendSnapshot(KORA_NOTIFY_SEATBELT);
  Evidence().SaveSnapshotToSD(KORA_NOTIFY_SEATBELT);
  // Five seconds after the smoking picture the seat-belt fleet picture goes out, but its SD
  // picture is held off.
  EXPECT_EQ(neighbours.Take(), Lines{"FMSManager::Snapshot 9 0"});
  clock.Advance(seconds(5));
  Evidence().SaveSnapshotToSD(KORA_NOTIFY_SEATBELT);
  // At ten seconds after the smoking SD picture the seat-belt one is taken, so the ten-second
  // bound is inclusive.
  EXPECT_EQ(neighbours.Take(), Lines{"FMSManager::SnapshotSD 9"});
}

// A picture that was not taken (the algorithm's frame came too late on a
// loaded board), or that the card's store did not take, is tried again a
// second later, not a hold-off later: a drowsiness warning of a few seconds
// still leaves its pictures. One that was taken holds its kind off.
TEST_F(WarningEvidenceTest, APictureNotTakenIsTriedAgainASecondLater) {
  conf->Miscellaneous.Snapshot = true;
  conf->Miscellaneous.Snapshot_option = 1;  // a fleet picture of a kind every 10 s
  struct Case {
    const char* call;
    // Member pointers let the same sequence run once against the fleet path and once against the
    // SD path.
    void (RecordingNeighbours::*setResult)(bool);
    void (WarningEvidence::*take)(KORA_NOTIFY_STATE);
  };
  for (const Case& c :
       {Case{"FMSManager::Snapshot 0 0", &RecordingNeighbours::SetSnapshotResult, &WarningEvidence::SendSnapshot},
        Case{"FMSManager::SnapshotSD 0", &RecordingNeighbours::SetSnapshotSdResult,
             &WarningEvidence::SaveSnapshotToSD}}) {
    SCOPED_TRACE(c.call);
    // A fresh evidence for each path, so stamps from the other path's run are not carried over.
    evidence.reset();
    const auto takeNow = [&] {
      (Evidence().*c.take)(KORA_NOTIFY_DROWSINESS_1);
      return neighbours.Take();
    };
    (neighbours.*c.setResult)(false);
    // A failed picture still calls the neighbour once; the failure is reported only through the
    // set result.
    EXPECT_EQ(takeNow(), Lines{c.call});
    clock.Advance(milliseconds(900));
    // At 0.9 s after the failed try nothing is sent; at exactly 1.0 s it is tried again.
    EXPECT_EQ(takeNow(), Lines{});
    clock.Advance(milliseconds(100));
    (neighbours.*c.setResult)(true);
    EXPECT_EQ(takeNow(), Lines{c.call});
    clock.Advance(seconds(9));
    // Nine seconds after the successful picture its kind is still held off; at ten seconds it goes
    // again. The hold-off is timed from the success, not from the failed try.
    EXPECT_EQ(takeNow(), Lines{});
    clock.Advance(seconds(1));
    EXPECT_EQ(takeNow(), Lines{c.call});
  }
}

// Without MakeVss no seat-belt or service absence picture is sent, even though both settings are
// on.
TEST_F(WarningEvidenceTest, SeatBeltSnapshotsOnlyOnModelsWithTheVehicleSpeed) {
  conf->Miscellaneous.Snapshot_seatbelt = true;
  conf->Miscellaneous.Snapshot_absence = true;
  Evidence().SendSnapshot(KORA_NOTIFY_SEATBELT);
  Evidence().SaveSnapshotToSD(KORA_NOTIFY_SEATBELT);
  Evidence().SendSnapshotFromService(1);
  EXPECT_EQ(neighbours.Take(), Lines{});
}

TEST_F(WarningEvidenceTest, VidoriSnapshotsAtMostEveryThirtySeconds) {
  conf->Miscellaneous.FMSFormat = 7;
  // Drowsiness and yawning are both taken at 0 s, so the thirty-second limit is kept per kind and
  // not shared between them.
  Evidence().SendSnapshot(KORA_NOTIFY_DROWSINESS_1);
  Evidence().SendSnapshot(KORA_NOTIFY_YAWNING_2);
  clock.Advance(seconds(29));
  // At 29 s both kinds are still held off; at 30 s both go again.
  Evidence().SendSnapshot(KORA_NOTIFY_DROWSINESS_2);
  Evidence().SendSnapshot(KORA_NOTIFY_YAWNING_2);
  Evidence().SendSnapshot(KORA_NOTIFY_PHONE);  // not a Vidori kind
  EXPECT_EQ(neighbours.Take(), (Lines{"VidoriManager::makeSnapshot 0", "VidoriManager::makeSnapshot 2"}));
  clock.Advance(seconds(1));
  Evidence().SendSnapshot(KORA_NOTIFY_DROWSINESS_2);
  Evidence().SendSnapshot(KORA_NOTIFY_YAWNING_2);
  EXPECT_EQ(neighbours.Take(), (Lines{"VidoriManager::makeSnapshot 0", "VidoriManager::makeSnapshot 2"}));
}

TEST_F(WarningEvidenceTest, TfmsRecordsEachNewStateOnce) {
  conf->Miscellaneous.FMSFormat = 6;
  conf->TELTONIKA_MISCELLANEOUS.save_drowsiness_evt_info = true;
  conf->TELTONIKA_MISCELLANEOUS.save_distration_evt_info = true;
  const unsigned long long now = 1767225600000ULL;  // the driven clock's wall time in ms
  const std::string drowsiness = "TFMSFileManager::WitreEvtInfo 1 " + std::to_string(now);
  const std::string distraction = "TFMSFileManager::WitreEvtInfo 2 " + std::to_string(now);
  // NONE between two drowsiness states does not count as a new state, so this loop writes one
  // record.
  for (KORA_NOTIFY_STATE s : {KORA_NOTIFY_DROWSINESS_1, KORA_NOTIFY_NONE, KORA_NOTIFY_DROWSINESS_1}) {
    // 50 is a moving value, as the not-listed test shows with its moving case; these records are
    // written regardless.
    Evidence().SaveEvtInfo(s, 50);
  }
  EXPECT_EQ(neighbours.Take(), Lines{drowsiness});
  evidence.reset();
  // A different state in between lets drowsiness be recorded again, giving three records.
  for (KORA_NOTIFY_STATE s : {KORA_NOTIFY_DROWSINESS_1, KORA_NOTIFY_DISTRACTION_1, KORA_NOTIFY_DROWSINESS_1}) {
    Evidence().SaveEvtInfo(s, 50);
  }
  EXPECT_EQ(neighbours.Take(), (Lines{drowsiness, distraction, drowsiness}));
  // Level 2 of drowsiness and distraction have no record; a kind whose
  // setting is off writes nothing and is not remembered.
  evidence.reset();
  for (KORA_NOTIFY_STATE s : {KORA_NOTIFY_DROWSINESS_2, KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_PHONE,
                              KORA_NOTIFY_DROWSINESS_1}) {
    Evidence().SaveEvtInfo(s, 50);
  }
  EXPECT_EQ(neighbours.Take(), Lines{drowsiness});
}

TEST_F(WarningEvidenceTest, TfmsYawningNeedsTheDrowsinessSetting) {
  conf->Miscellaneous.FMSFormat = 6;
  // With the drowsiness setting off, yawning writes nothing; with it on, it writes a record under
  // its own number.
  Evidence().SaveEvtInfo(KORA_NOTIFY_YAWNING_2, 0);
  EXPECT_EQ(neighbours.Take(), Lines{});
  conf->TELTONIKA_MISCELLANEOUS.save_drowsiness_evt_info = true;
  Evidence().SaveEvtInfo(KORA_NOTIFY_YAWNING_2, 0);
  EXPECT_EQ(neighbours.Take(), Lines{"TFMSFileManager::WitreEvtInfo 4 1767225600000"});
}

TEST_F(WarningEvidenceTest, TfmsNotListedRecordedOncePerUnlistedDriverAtStandstill) {
  conf->Miscellaneous.FMSFormat = 6;
  conf->TELTONIKA_MISCELLANEOUS.save_notlisted_evt_info = true;
  const std::string record = "TFMSFileManager::WitreEvtInfo 64 1767225600000";
  SetFaceName("Not listed");
  // Only standstill calls look for an unlisted driver; the first one records and the second does
  // not.
  Evidence().SaveEvtInfo(KORA_NOTIFY_NONE, 10);  // moving: not looked at
  Evidence().SaveEvtInfo(KORA_NOTIFY_NONE, 0);
  Evidence().SaveEvtInfo(KORA_NOTIFY_NONE, 0);
  EXPECT_EQ(neighbours.Take(), Lines{record});
  // A listed name in between lets the next unlisted driver be recorded again.
  SetFaceName("Driver 1");
  Evidence().SaveEvtInfo(KORA_NOTIFY_NONE, 0);
  SetFaceName("Not listed");
  Evidence().SaveEvtInfo(KORA_NOTIFY_NONE, 0);
  EXPECT_EQ(neighbours.Take(), Lines{record});
}

TEST_F(WarningEvidenceTest, NotListedIsComparedInsideTheTwentyByteField) {
  conf->Miscellaneous.Snapshot_notlisted = true;
  // The name with 'X' fill and the longer name do not match. The name is compared as a whole
  // within the field, not as a prefix.
  SetFaceName("Not listed", 'X');  // no terminator before the field's end
  Evidence().SendSnapshotFaceID(0);
  SetFaceName("Not listedness");
  Evidence().SendSnapshotFaceID(0);
  EXPECT_EQ(neighbours.Take(), Lines{});
  SetFaceName("Not listed");
  Evidence().SendSnapshotFaceID(5);  // moving
  EXPECT_EQ(neighbours.Take(), Lines{});
  // Two standstill calls give one snapshot: once per unlisted driver, as in the TFMS case.
  Evidence().SendSnapshotFaceID(0);
  Evidence().SendSnapshotFaceID(0);
  EXPECT_EQ(neighbours.Take(), Lines{"FMSManager::Snapshot 5 0"});
}

TEST_F(WarningEvidenceTest, NotListedSnapshotIsOffWithGeotab) {
  conf->Miscellaneous.Snapshot_notlisted = true;
  // The not-listed snapshot stays off under this format even with its setting on.
  conf->Miscellaneous.FMSFormat = 3;
  SetFaceName("Not listed");
  Evidence().SendSnapshotFaceID(0);
  EXPECT_EQ(neighbours.Take(), Lines{});
}

TEST_F(WarningEvidenceTest, ServiceSnapshotsOfAbsenceAndShock) {
  MakeVss();
  conf->Miscellaneous.Snapshot_absence = true;
  conf->Miscellaneous.Snapshot_gsensor = true;
  // Absence (1) gives kind 7 fleet and SD pictures on every call, with no hold-off.
  Evidence().SendSnapshotFromService(1);
  Evidence().SendSnapshotFromService(1);  // no rate limit
  Evidence().SendSnapshotFromService(2);
  // Shock (2) is taken at 0 s, held off at 29 s and taken again at 30 s; 3 gives nothing.
  clock.Advance(seconds(29));
  Evidence().SendSnapshotFromService(2);
  EXPECT_EQ(neighbours.Take(), (Lines{"FMSManager::Snapshot 7 0", "FMSManager::SnapshotSD 7", "FMSManager::Snapshot 7 0",
                                      "FMSManager::SnapshotSD 7", "FMSManager::Snapshot 8 0", "FMSManager::SnapshotSD 8"}));
  clock.Advance(seconds(1));
  Evidence().SendSnapshotFromService(2);
  Evidence().SendSnapshotFromService(3);  // no such kind
  EXPECT_EQ(neighbours.Take(), (Lines{"FMSManager::Snapshot 8 0", "FMSManager::SnapshotSD 8"}));
}

TEST_F(WarningEvidenceTest, VidoriAbsenceSnapshotUnlessTheLensIsCovered) {
  conf->Miscellaneous.FMSFormat = 7;
  // In this format the absence picture is sent only while the lens is not covered.
  Evidence().SendSnapshotFromService(1);
  board->SetCameraCovered(true);
  Evidence().SendSnapshotFromService(1);
  EXPECT_EQ(neighbours.Take(), Lines{"VidoriManager::makeSnapshot 7"});
}

}  // namespace
