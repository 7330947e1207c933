// Result derivation of the algorithm front-end and its event gate, on a
// driven clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "main/kora/algorithm/dsm_notify_builder.h"
#include "main/kora/algorithm/event_gate.h"
#include "main/kora/algorithm/kora_api.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace {

using std::chrono::seconds;

constexpr int32_t kFace = 0x3000000;  // pose valid: a face in view
constexpr int32_t kNoFace = 0x1;
constexpr int32_t kEyes = 0x2;
constexpr int32_t kDistracted = 0x4;
constexpr int32_t kYawn = 0x8;
constexpr int32_t kPhone = 0x10;
constexpr int32_t kSmoking = 0x20;
constexpr int32_t kSeatbelt = 0x40;
constexpr int32_t kCovered = 0x80;
constexpr int32_t kHeadDown = 0x100;

// A 68-word algorithm result. By default word 0 holds the face-in-view flags, word 1 holds -1 for
// no known face, and word 46 holds the score 900, above the 600 that PsrWordAndTrustedScore treats
// as too low.
struct R {
  std::array<int32_t, 68> words{};
  R(int32_t flags = kFace, int32_t score = 900) {
    words[0] = flags;
    words[1] = -1;
    words[46] = score;
  }
  R& Set(int index, int32_t value) {
    words[index] = value;
    return *this;
  }
};

class BuilderTest : public ::testing::Test {
 protected:
  // One builder serves every call in a test, so episode and identification state carries from one
  // result to the next.
  DsmNotify Build(const R& r, int mode = DSM_OPERATION_DETECT, const int32_t* parts = nullptr) {
    return builder.Build(r.words.data(), parts, mode, settings);
  }

  FakeClock clock;
  DsmNotifyBuilder builder{clock};
  DsmNotifyBuilder::Settings settings;
};

TEST_F(BuilderTest, EventWordOfOneResult) {
  // Word 38 is the no-face time: 5001 ms turns 0x2 into 0x1, and covering needs more than 3000 ms.
  // Word 47 holds the attribute bits. Words 40 and 41 are the distraction and head-down times; one
  // ms over the limit moves each to its level-2 bit.
  settings.distractionLevel2Limit = 10000;
  settings.headDownLevel2Limit = 8000;
  struct Case {
    const char* name;
    R result;
    uint32_t event;
    uint8_t covered;
    uint8_t faceInView;
  };
  const std::vector<Case> cases = {
      {"no face 5000 ms", R(kNoFace).Set(38, 5000), 0x2, 0, 0},
      {"no face 5001 ms", R(kNoFace).Set(38, 5001), 0x1, 0, 0},
      {"covered 3000 ms", R(kNoFace | kCovered).Set(38, 3000), 0x2, 0, 0},
      {"covered 3001 ms", R(kNoFace | kCovered).Set(38, 3001), 0x2, 1, 0},
      {"face, no attribute", R(), 0x10000, 0, 1},
      {"attribute bit 0", R().Set(47, 1), 0x40000, 0, 1},
      {"attribute bit 1", R().Set(47, 2), 0x20000, 0, 1},
      {"both attributes", R().Set(47, 3), 0x60000, 0, 1},
      {"distraction at the limit", R(kFace | kDistracted).Set(40, 10000), 0x10004, 0, 1},
      {"distraction a ms over", R(kFace | kDistracted).Set(40, 10001), 0x10008, 0, 1},
      {"head down at the limit", R(kFace | kHeadDown).Set(41, 8000), 0x110000, 0, 1},
      {"head down a ms over", R(kFace | kHeadDown).Set(41, 8001), 0x210000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh builder, so episode counters left by earlier cases cannot change the
    // event word.
    DsmNotifyBuilder fresh(clock);
    const DsmNotify notify = fresh.Build(c.result.words.data(), nullptr, DSM_OPERATION_DETECT, settings);
    EXPECT_EQ(notify.event, c.event);
    EXPECT_EQ(notify.covered, c.covered);
    EXPECT_EQ(notify.faceDetect.faceInView, c.faceInView);
    EXPECT_EQ(notify.faceDetect.absence, 0);
  }
}

TEST_F(BuilderTest, PsrWordAndTrustedScore) {
  struct Case {
    int32_t flags;
    int32_t score;
    uint32_t psr;
  };
  // A score above 600 gives the face bit 1, and phone, smoking and seat belt add 2, 4 and 8. With
  // all three set: 2 + 4 + 8 = 14. At 600 the word stays 0.
  const std::vector<Case> cases = {
      {kFace, 601, 1},
      {kFace | kPhone, 601, 2},
      {kFace | kPhone | kSmoking | kSeatbelt, 900, 14},
      {kFace | kSmoking, 900, 4},
      {kFace | kPhone, 600, 0},
      {kFace, 600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " score " + std::to_string(c.score));
    EXPECT_EQ(Build(R(c.flags, c.score)).psr.word[0], c.psr);
  }
}

TEST_F(BuilderTest, EyesClosedEpisodes) {
  // A first closure: bit, none (its second result), bit.
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0x20u);
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0u);
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0x20u);
  Build(R());  // the closure ends now
  clock.Advance(seconds(29));
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0x40u) << "re-closure 29 s after the last";
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0x40u);
  Build(R());
  clock.Advance(seconds(30));
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0x20u) << "re-closure 30 s after the last";
}

// A result with no closure after more than 30 s ends the episode, so the next closure counts as a
// first closure again.
TEST_F(BuilderTest, SingleClosureAfterAQuietSpellStartsAgain) {
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0x20u);
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0u);
  Build(R());
  clock.Advance(seconds(31));
  Build(R());  // more than 30 s without a closure: the episode is over
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0x20u);
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0u) << "a first closure again";
}

// A yawn within 60 s of the last one is level 2 (0x400). After a level-2 yawn, the next yawn at 60
// s is only counted (0), and the one after it is level 1.
TEST_F(BuilderTest, YawnLevels) {
  EXPECT_EQ(Build(R(kFace | kYawn)).event & 0x600, 0x200u);
  EXPECT_EQ(Build(R(kFace | kYawn)).event & 0x600, 0u);
  EXPECT_EQ(Build(R(kFace | kYawn)).event & 0x600, 0x200u);
  Build(R());
  clock.Advance(seconds(59));
  EXPECT_EQ(Build(R(kFace | kYawn)).event & 0x600, 0x400u) << "a yawn 59 s after the last";
  EXPECT_EQ(Build(R(kFace | kYawn)).event & 0x600, 0x200u);
  Build(R());
  clock.Advance(seconds(60));
  EXPECT_EQ(Build(R(kFace | kYawn)).event & 0x600, 0u) << "counted after the level-2 yawn";
  EXPECT_EQ(Build(R(kFace | kYawn)).event & 0x600, 0x200u) << "60 s after the last: level 1";
}

TEST_F(BuilderTest, FaceIdentification) {
  // Known face 0, then 2: one event each.
  DsmNotify notify = Build(R().Set(1, 0));
  EXPECT_EQ(notify.faceIdState, DSM_FACEID_KNOWN);
  EXPECT_EQ(notify.faceIdEvent.kind, 4);
  EXPECT_EQ(notify.faceIdEvent.index, 1);
  notify = Build(R().Set(1, 0));
  EXPECT_EQ(notify.faceIdEvent.kind, 0) << "nothing changed";
  notify = Build(R().Set(1, 2));
  EXPECT_EQ(notify.faceIdEvent.kind, 4);
  EXPECT_EQ(notify.faceIdEvent.reserved1, 0);
  EXPECT_EQ(notify.faceIdEvent.code, 0);
  EXPECT_EQ(notify.faceIdEvent.index, 3);

  // Low score, then no face.
  notify = Build(R(kFace, 599));
  EXPECT_EQ(notify.faceIdState, DSM_FACEID_LOW_SCORE);
  EXPECT_EQ(notify.faceIdEvent.index, -1);
  notify = Build(R(kNoFace));
  EXPECT_EQ(notify.faceIdState, DSM_FACEID_NO_FACE);
  EXPECT_EQ(notify.faceIdEvent.kind, 4);

  // Unknown faces: the state holds while 46 are counted, then turns 2.
  for (int i = 0; i < 46; ++i) {
    notify = Build(R().Set(1, -1));
    ASSERT_EQ(notify.faceIdState, DSM_FACEID_NO_FACE) << i;
    ASSERT_EQ(notify.faceIdEvent.kind, 0) << i;
  }
  notify = Build(R().Set(1, -1));
  EXPECT_EQ(notify.faceIdState, DSM_FACEID_UNKNOWN);
  EXPECT_EQ(notify.faceIdEvent.kind, 4);
  EXPECT_EQ(notify.faceIdEvent.index, -1);

  // Only modes 1 and 5 identify.
  notify = Build(R().Set(1, 4), DSM_OPERATION_CAMERA_SETUP);
  EXPECT_EQ(notify.faceIdState, DSM_FACEID_UNKNOWN);
  EXPECT_EQ(notify.faceIdEvent.kind, 0);
  notify = Build(R().Set(1, 4), DSM_OPERATION_FACE_COMPARE);
  EXPECT_EQ(notify.faceIdEvent.index, 5);
}

TEST_F(BuilderTest, FirstResultReportsNoFaceState) {
  EXPECT_EQ(Build(R(), DSM_OPERATION_CAMERA_SETUP).faceIdState, DSM_FACEID_NO_FACE);
}

TEST_F(BuilderTest, PoseAndFaceRecord) {
  settings.standardYaw = 7;
  settings.standardPitch = -3;
  // With no pose flags, yaw and pitch fall back to the standard settings (7 and -3). The raw
  // values still come from word 37 for yaw and word 36 for pitch.
  R noPose(0);
  noPose.Set(36, 11).Set(37, 22);
  DsmNotify notify = Build(noPose);
  EXPECT_EQ(notify.yaw, 7);
  EXPECT_EQ(notify.pitch, -3);
  EXPECT_EQ(notify.rawYaw, 22);
  EXPECT_EQ(notify.rawPitch, 11);

  R pose(kFace);
  for (int i = 2; i < 68; ++i) pose.Set(i, 100 + i);
  pose.Set(46, 900);
  std::array<int32_t, 166> parts;
  for (int i = 0; i < 166; ++i) parts[i] = 5000 + i;
  notify = Build(pose, DSM_OPERATION_DETECT, parts.data());
  EXPECT_EQ(notify.yaw, 137);
  EXPECT_EQ(notify.pitch, 136);
  EXPECT_EQ(notify.result[67], 167);
  const std::vector<int32_t> head(notify.face.word, notify.face.word + 13);
  // The face record is built from the result: words 47 to 50, then pitch 136 and yaw 137, then
  // word 34, then words 51 to 54. After that come the face-parts points; for example face word 13
  // is part 68 and face word 37 is part 44.
  EXPECT_EQ(head, (std::vector<int32_t>{kFace, 900, 147, 148, 149, 150, 136, 137, 134, 151, 152, 153, 154}));
  EXPECT_EQ(notify.face.word[13], 5068);
  EXPECT_EQ(notify.face.word[19], 5069);
  EXPECT_EQ(notify.face.word[37], 5044);
  EXPECT_EQ(notify.face.word[58], 5161);
  notify = Build(pose);
  EXPECT_EQ(notify.face.word[13], 0) << "no face-parts record: zero points";
}

TEST_F(BuilderTest, LowScoreClearsGatedEventsBeforeTheGate) {
  settings.gating = true;
  settings.distractionLevel2Limit = 10000;
  // Score 600 is low, so the eyes, distraction and yawn bits are cleared before the gate and the
  // PSR word goes to 0. The face bit and the head-down bit stay: 0x10000 | 0x100000 = 0x110000.
  const DsmNotify low = Build(R(kFace | kEyes | kDistracted | kYawn | kHeadDown, 600).Set(41, 1));
  EXPECT_EQ(low.event, 0x110000u) << "eyes, distraction and yawn bits go; head down stays";
  EXPECT_EQ(low.psr.word[0], 0u);
  // At 601 the phone goes through the gate (its first occurrence passes).
  EXPECT_EQ(Build(R(kFace | kPhone, 601)).psr.word[0], 2u);
}

TEST_F(BuilderTest, OneClosureOfThreeResultsPassesTheGateOnce) {
  settings.gating = true;
  LogCapture log;
  std::vector<uint32_t> bits;
  for (int i = 0; i < 3; ++i) bits.push_back(Build(R(kFace | kEyes)).event & 0x60);
  // The first result is the first occurrence (ignored); the second carries
  // no bit; the third is a new occurrence, the second within 60 s.
  EXPECT_EQ(bits, (std::vector<uint32_t>{0, 0, 0x20}));
  EXPECT_TRUE(log.Contains("[1] IGNORE CUZ FIRST Count...(1/2)")) << log.Text();
  EXPECT_EQ(Build(R(kFace | kEyes)).event & 0x60, 0u) << "the same occurrence goes on";
}

// --- The gate on its own ---------------------------------------------------------

class GateTest : public ::testing::Test {
 protected:
  // The gate edits the word in place, and the helper returns the edited word.
  uint32_t Event(uint32_t word) {
    gate.EventTimeTable(EventGate::kEventWord, word);
    return word;
  }
  uint32_t Psr(uint32_t word) {
    gate.EventTimeTable(EventGate::kPsrWord, word);
    return word;
  }
  // One occurrence of `bits`: a result with them, then one without.
  uint32_t Occurrence(uint32_t bits) {
    const uint32_t passed = Event(0x10000 | bits) & ~0x10000u;
    Event(0x10000);
    return passed;
  }

  FakeClock clock;
  EventGate gate{clock};
};

TEST_F(GateTest, EyesClosedPassesAsTheSecondOccurrenceWithinAMinute) {
  EXPECT_EQ(Occurrence(0x20), 0u) << "the first occurrence is ignored";
  clock.Advance(seconds(59));
  // A level-2 eyes-closed result (0x40) passes as level 1 (0x20).
  EXPECT_EQ(Event(0x10040), 0x10020u) << "the second passes once, as level 1";
  EXPECT_EQ(Event(0x10040), 0x10000u) << "its later results lose the bits";
  Event(0x10000);
  EXPECT_EQ(Occurrence(0x20), 0u) << "a third within the first window";
}

TEST_F(GateTest, FirstWindowExpires) {
  EXPECT_EQ(Occurrence(0x20), 0u);
  clock.Advance(seconds(61));
  EXPECT_EQ(Occurrence(0x20), 0u) << "61 s later it is a first occurrence again";
  EXPECT_EQ(Occurrence(0x20), 0x20u);
}

TEST_F(GateTest, AtMostEightEyesClosedIn1800Seconds) {
  LogCapture log;
  for (int pass = 0; pass < 8; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(Occurrence(0x20), 0u);
    EXPECT_EQ(Occurrence(0x20), 0x20u);
    clock.Advance(seconds(61));
  }
  EXPECT_EQ(Occurrence(0x20), 0u);
  EXPECT_EQ(Occurrence(0x20), 0u) << "the ninth is refused";
  EXPECT_TRUE(log.Contains("[1] IGNORE CUZ MAX Count...(8/8)")) << log.Text();
  // The window started with the first occurrence; 1800 s later it is over.
  clock.Advance(seconds(1800 - 8 * 61 + 1));
  EXPECT_EQ(Occurrence(0x20), 0u);
  EXPECT_EQ(Occurrence(0x20), 0x20u) << "a new window";
}

TEST_F(GateTest, PassingEventsAreReshaped) {
  // The second distraction occurrence passes with its level-2 bit 0x8 turned into the level-1 bit
  // 0x4. A yawn passes only on its third occurrence, as 0x600.
  EXPECT_EQ(Occurrence(0x8), 0u);
  EXPECT_EQ(Event(0x10008), 0x10004u) << "distraction level 2 passes as level 1";
  Event(0x10000);
  EXPECT_EQ(Occurrence(0x200), 0u);
  EXPECT_EQ(Occurrence(0x200), 0u);
  EXPECT_EQ(Event(0x10200), 0x10600u) << "the third yawn passes with both levels";
}

TEST_F(GateTest, PhoneIsCappedAtFive) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Psr(2), 2u) << i;
    EXPECT_EQ(Psr(2), 0u) << "the same occurrence";
    EXPECT_EQ(Psr(1), 1u);
  }
  // PSR 6 holds phone and smoking. The phone is past its cap of five and is stripped, leaving 4.
  EXPECT_EQ(Psr(6), 4u) << "the sixth phone is refused; smoking stays";
  Psr(1);
  clock.Advance(seconds(1801));
  EXPECT_EQ(Psr(2), 2u) << "the window is over";
  // The first eyes-closed occurrence on the event word is ignored, even though the PSR word has
  // already passed many events.
  EXPECT_EQ(Event(0x10020), 0x10000u) << "the event word has its own entries";
}

// --- The set-up record ---------------------------------------------------------------

std::vector<uint8_t> SetupReply(std::initializer_list<std::pair<int, uint32_t>> words) {
  // A 4144-byte set-up reply. Each given word is written little-endian at byte 4 × index.
  std::vector<uint8_t> setup(4144, 0);
  for (const auto& [index, value] : words) {
    for (int b = 0; b < 4; ++b) setup[4 * index + b] = static_cast<uint8_t>(value >> (8 * b));
  }
  return setup;
}

TEST(SetupRecordTest, CameraSetupCodes) {
  struct Case {
    uint32_t flags;
    int32_t code;
    int32_t serviceCode;
    uint8_t flagBytes;
  };
  // Only flags 1 is expected to give code 15 with service code 7 and to copy the pose (yaw from
  // word 2, pitch from word 1). Faces 5 and 9 come from record words 1028 and 1035.
  const std::vector<Case> cases = {
      {0x0, 7, 7, 0}, {0x1, 15, 7, 1}, {0x20, 6, 6, 0}, {0x40 | 0x80 | 0x10, 0, 0, 0}, {0x80, 5, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const auto setup = SetupReply({{0, c.flags}, {1, static_cast<uint32_t>(-12)}, {2, 34}, {1028, 5}, {1035, 9}});
    DsmSetupNotify notify;
    koraAPI::BuildSetupNotify(setup.data(), DSM_OPERATION_CAMERA_SETUP, &notify);
    EXPECT_EQ(notify.flags, c.flags);
    EXPECT_EQ(notify.mode, DSM_OPERATION_CAMERA_SETUP);
    EXPECT_EQ(notify.camSetup.code, c.code);
    EXPECT_EQ(notify.camSetup.faceDetected, c.flagBytes);
    EXPECT_EQ(notify.camSetup.mouthDetected, c.flagBytes);
    const int32_t yaw = c.flags == 1 ? 34 : 0;
    const int32_t pitch = c.flags == 1 ? -12 : 0;
    EXPECT_EQ(notify.camSetup.yaw, yaw);
    EXPECT_EQ(notify.camSetup.pitch, pitch);
    EXPECT_EQ(notify.camSetup.mouthRatio, 0);
    EXPECT_EQ(notify.camSetup.initYaw, yaw);
    EXPECT_EQ(notify.camSetup.initPitch, pitch);
    EXPECT_EQ(notify.service.kind, 2);
    EXPECT_EQ(notify.service.code, c.serviceCode);
    EXPECT_EQ(notify.event, 0u);
    EXPECT_EQ(notify.psr.word[0], 1u);
    EXPECT_EQ(notify.face.word[1], 5);
    EXPECT_EQ(notify.face.word[12], 9);
  }
}

TEST(SetupRecordTest, FaceCapture) {
  auto setup = SetupReply({{0, 0x10000}, {1029, 77}});
  // Fills bytes 16 to 4111, which are expected to become the two 2048-byte feature blocks.
  for (size_t i = 16; i < 4112; ++i) setup[i] = static_cast<uint8_t>(i * 7);
  DsmSetupNotify notify;
  koraAPI::BuildSetupNotify(setup.data(), DSM_OPERATION_FACEID_CAPTURE, &notify);
  EXPECT_EQ(notify.faceId.type, 3);
  EXPECT_EQ(notify.faceId.index, 0);
  EXPECT_EQ(notify.faceId.name[0], 0);
  EXPECT_TRUE(std::equal(setup.begin() + 16, setup.begin() + 2064, notify.faceId.feature1));
  EXPECT_TRUE(std::equal(setup.begin() + 2064, setup.begin() + 4112, notify.faceId.feature2));
  EXPECT_EQ(notify.faceIdResult, 1);
  EXPECT_EQ(notify.service.kind, 3);
  EXPECT_EQ(notify.face.word[3], 77);
  EXPECT_EQ(notify.camSetup.code, 0);

  // Without bit 16 (0x10000) nothing is captured, but the flags word still passes through.
  koraAPI::BuildSetupNotify(SetupReply({{0, 0x1}}).data(), DSM_OPERATION_FACEID_CAPTURE, &notify);
  EXPECT_EQ(notify.faceId.type, 0) << "no capture without bit 16";
  EXPECT_EQ(notify.faceIdResult, 0);
  EXPECT_EQ(notify.service.kind, 0);
  EXPECT_EQ(notify.flags, 1u);
}

}  // namespace
