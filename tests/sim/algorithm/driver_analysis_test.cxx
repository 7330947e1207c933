// What the simulated algorithm reads from a frame: the frame mark mapped to
// the result words, on a driven clock; and its packet framing.
#include "sim/algorithm/driver_analysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "sim/algorithm/sim_packet.h"
#include "sim/common/frame_mark.h"
#include "tests/support/fake_clock.h"

namespace {

using std::chrono::milliseconds;

// Feature mask the helper below asks for by default; the cases show that clearing 0x1 keeps eyes
// closed out of word 0, and clearing 0x20 keeps head down out of it.
constexpr uint32_t kAllFeatures = 0x180000 | 0x1 | 0x10 | 0x20 | 0x100 | 0x1000 | 0x2000 | 0x40000;

// Sets one bit per index given; for example, {1, 3} gives 0b1010, which is 0xA.
uint16_t State(std::initializer_list<int> bits) {
  uint16_t state = 0;
  for (int bit : bits) state |= static_cast<uint16_t>(1u << bit);
  return state;
}

// Makes a 1280×720 luma plane with a horizontal ramp: x = 0 gives 20 and x = 1279 gives 1279 * 200
// / 1280 + 20 = 219. The mark is painted over it only when one is given.
std::vector<uint8_t> Frame(std::optional<FrameMarkData> mark) {
  std::vector<uint8_t> luma(1280 * 720);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>((i % 1280) * 200 / 1280 + 20);
  if (mark) FrameMark::Paint(luma.data(), nullptr, 1280, 720, *mark);
  return luma;
}

class DriverAnalysisTest : public ::testing::Test {
 protected:
  // Paints a fresh mark for each call and returns the analysis's 68-word result. The sequence is
  // pre-incremented, so the first frame carries 1, and each case can check that the analysis read
  // this frame's mark and not an earlier one.
  const std::array<int32_t, 68>& Analyse(uint16_t state, uint8_t id = 0, uint32_t flags = kAllFeatures) {
    FrameMarkData mark;
    mark.state = state;
    mark.id = id;
    mark.sequence = ++sequence;
    const auto frame = Frame(mark);
    analysis.Analyse(frame.data(), flags);
    return analysis.Result();
  }

  // Declared before analysis because members are built in declaration order, and analysis is built
  // with a reference to this clock.
  FakeClock clock;
  DriverAnalysis analysis{clock};
  uint16_t sequence = 0;
};

TEST_F(DriverAnalysisTest, MarkStateMapsToTheResultWords) {
  using M = FrameMark;
  struct Case {
    const char* name;
    uint16_t state;
    uint32_t flags;
    int32_t r0;
    int32_t r47;
    int32_t r46;
    int32_t pitch;
    int32_t yaw;
  };
  // Word 0 builds on 0x3000000 with one bit per condition; for example, phone, smoking and no belt
  // add 0x10, 0x20 and 0x40, giving 0x3000070. Absent replaces the whole word with 0x1. Pitch and
  // yaw are still reported when head down is not asked.
  const std::vector<Case> cases = {
      {"driver in view", 0, kAllFeatures, 0x3000000, 0, 900, 0, 0},
      {"eyes closed", State({M::kEyesClosed}), kAllFeatures, 0x3000002, 0, 900, 0, 0},
      {"eyes closed, drowsiness not asked", State({M::kEyesClosed}), kAllFeatures & ~0x1u, 0x3000000, 0, 900, 0, 0},
      {"distracted", State({M::kDistracted}), kAllFeatures, 0x3000004, 0, 900, 0, 40},
      {"head down", State({M::kHeadDown}), kAllFeatures, 0x3000100, 0, 900, -40, 0},
      {"head down, not asked", State({M::kHeadDown}), kAllFeatures & ~0x20u, 0x3000000, 0, 900, -40, 0},
      {"phone, smoking, no belt", State({M::kPhone, M::kSmoking, M::kNoSeatbelt}), kAllFeatures, 0x3000070, 0, 900,
       0, 0},
      {"yawning", State({M::kYawning}), kAllFeatures, 0x3000008, 0, 900, 0, 0},
      {"attributes and low score", State({M::kFaceAttr0, M::kFaceAttr1, M::kLowScore}), kAllFeatures, 0x3000000, 3,
       500, 0, 0},
      {"absent", State({M::kAbsent, M::kFaceAttr1}), kAllFeatures, 0x1, 0, 900, 0, 0},
      {"lens covered", State({M::kAbsent, M::kLensCovered}), 0x180000, 0x81, 0, 900, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case checks word 1 as -1 because no drivers are registered in this fixture.
    const auto& r = Analyse(c.state, 0, c.flags);
    EXPECT_EQ(r[0], c.r0);
    EXPECT_EQ(r[47], c.r47);
    EXPECT_EQ(r[46], c.r46);
    EXPECT_EQ(r[36], c.pitch);
    EXPECT_EQ(r[37], c.yaw);
    EXPECT_EQ(r[1], -1);
    ASSERT_TRUE(analysis.Mark().has_value());
    EXPECT_EQ(analysis.Mark()->sequence, sequence);
  }
}

TEST_F(DriverAnalysisTest, FeaturesWaitForTheirActiveSpeedUnlessInTestMode) {
  using M = FrameMark;
  // Drowsiness from 40 km/h, distraction and head down from 30, the rest
  // ungated (0). The vehicle word's speed is its low 16 bits.
  analysis.SetActiveSpeed(0x2, 40);
  // The first argument is the word-0 bit that the speed gates: 0x4 is distraction and 0x100 is
  // head down, matching the bits in the table above.
  analysis.SetActiveSpeed(0x4, 30);
  analysis.SetActiveSpeed(0x100, 30);
  struct Case {
    const char* name;
    uint32_t vehicleWord;
    bool testMode;
    uint16_t state;
    int32_t r0;
    int32_t pitch;
    int32_t yaw;
  };
  // Thresholds are inclusive: 39 km/h gates and 40 does not. With 0x10000 | 20, the low 16 bits
  // read 20, which is below 40. Unlike a cleared feature flag, a gated condition also zeroes its
  // pitch or yaw.
  const std::vector<Case> cases = {
      {"eyes closed, standing", 0, false, State({M::kEyesClosed}), 0x3000000, 0, 0},
      {"eyes closed, 39 km/h", 39, false, State({M::kEyesClosed}), 0x3000000, 0, 0},
      {"eyes closed, 40 km/h", 40, false, State({M::kEyesClosed}), 0x3000002, 0, 0},
      {"eyes closed, upper bits are not speed", 0x10000 | 20, false, State({M::kEyesClosed}), 0x3000000, 0, 0},
      {"eyes closed, standing, test mode", 0, true, State({M::kEyesClosed}), 0x3000002, 0, 0},
      {"distracted, 20 km/h", 20, false, State({M::kDistracted}), 0x3000000, 0, 0},
      {"distracted, 30 km/h", 30, false, State({M::kDistracted}), 0x3000004, 0, 40},
      {"head down, 20 km/h", 20, false, State({M::kHeadDown}), 0x3000000, 0, 0},
      {"phone, standing: no active speed", 0, false, State({M::kPhone}), 0x3000010, 0, 0},
      {"absent, standing: never gated", 0, false, State({M::kAbsent}), 0x1, 0, 0},
      {"lens covered, standing: never gated", 0, false, State({M::kAbsent, M::kLensCovered}), 0x81, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vehicle word and test mode are set again before each frame, so no case inherits the
    // previous case's setting.
    analysis.SetVehicleWord(c.vehicleWord);
    analysis.SetTestMode(c.testMode);
    const auto& r = Analyse(c.state);
    EXPECT_EQ(r[0], c.r0);
    EXPECT_EQ(r[36], c.pitch);
    EXPECT_EQ(r[37], c.yaw);
  }
}

TEST_F(DriverAnalysisTest, FrameWithoutAMarkShowsNoFace) {
  analysis.Analyse(Frame(std::nullopt).data(), kAllFeatures);
  EXPECT_FALSE(analysis.Mark().has_value());
  // A frame without a mark reads the same as an absent driver, 0x1.
  EXPECT_EQ(analysis.Result()[0], 0x1);
  EXPECT_FALSE(analysis.FaceInView());
  // One cell flipped: the mark is gone.
  FrameMarkData mark;
  mark.state = State({FrameMark::kEyesClosed});
  auto frame = Frame(mark);
  // Inverts the 16×16 block at x 208–223, y 32–47 with XOR 0xFF; the analysis then treats the
  // frame as unmarked.
  for (int y = 32; y < 48; ++y) {
    for (int x = 8 * 16 + 5 * 16; x < 8 * 16 + 6 * 16; ++x) frame[y * 1280 + x] ^= 0xFF;
  }
  analysis.Analyse(frame.data(), kAllFeatures);
  EXPECT_EQ(analysis.Result()[0], 0x1);
}

TEST_F(DriverAnalysisTest, DurationsRunFromTheFirstFrameOfTheCondition) {
  using M = FrameMark;
  // Word 38 times absence from the condition's first frame: 0 ms, then 4000, then 4000 + 1500 =
  // 5500, and back to 0 once the driver returns.
  EXPECT_EQ(Analyse(State({M::kAbsent}))[38], 0);
  clock.Advance(milliseconds(4000));
  EXPECT_EQ(Analyse(State({M::kAbsent}))[38], 4000);
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(Analyse(State({M::kAbsent}))[38], 5500);
  EXPECT_EQ(Analyse(0)[38], 0) << "the driver is back";

  EXPECT_EQ(Analyse(State({M::kDistracted}))[40], 0);
  clock.Advance(milliseconds(250));
  // Adding head down does not restart distraction's count in word 40. Head down starts its own
  // count in word 41, so at 350 ms it reads 350 − 250 = 100.
  EXPECT_EQ(Analyse(State({M::kDistracted, M::kHeadDown}))[40], 250);
  clock.Advance(milliseconds(100));
  const auto& both = Analyse(State({M::kDistracted, M::kHeadDown}));
  EXPECT_EQ(both[40], 350);
  EXPECT_EQ(both[41], 100);
  // Word 40 drops to 0 as soon as distraction ends, even though head down continues.
  EXPECT_EQ(Analyse(State({M::kHeadDown}))[40], 0);
}

TEST_F(DriverAnalysisTest, DriverIdentity) {
  // Word 1 reads id − 1 when 1 ≤ id ≤ registered count: id 2 gives 1 and id 1 gives 0. Id 3 is
  // beyond the count, id 0 is unknown, and an absent driver gives -1 whatever the id.
  EXPECT_EQ(Analyse(0, 2)[1], -1) << "no registered drivers yet";
  analysis.SetRegisteredFaces(2);
  EXPECT_EQ(Analyse(0, 2)[1], 1);
  EXPECT_EQ(Analyse(0, 1)[1], 0);
  EXPECT_EQ(Analyse(0, 3)[1], -1);
  EXPECT_EQ(Analyse(0, 0)[1], -1) << "id 0: an unknown face";
  EXPECT_EQ(Analyse(State({FrameMark::kAbsent}), 1)[1], -1);
  // A driver captured since counts as known.
  Analyse(0, 5);
  // The capture's first word is checked as 0x10000, and its bytes from offset 16 equal the feature
  // vector for id 5. After capture, id 5 reads 4 even though only two faces are registered.
  const auto capture = analysis.CaptureResult();
  EXPECT_EQ(bytecodec::GetLe32(capture.data()), 0x10000u);
  const auto features = DriverAnalysis::Features(5, 1);
  EXPECT_TRUE(std::equal(features.begin(), features.end(), capture.begin() + 16));
  EXPECT_EQ(Analyse(0, 5)[1], 4);
}

TEST_F(DriverAnalysisTest, SetupResultCarriesThePose) {
  // Word 0 of the setup result is 1 while a face is seen; the little-endian signed pitch and yaw
  // follow at offsets 4 and 8. Absence zeroes word 0.
  Analyse(State({FrameMark::kHeadDown, FrameMark::kDistracted}), 0, DriverAnalysis::kCameraSetup);
  auto setup = analysis.SetupResult();
  EXPECT_EQ(bytecodec::GetLe32(setup.data()), 1u);
  EXPECT_EQ(static_cast<int32_t>(bytecodec::GetLe32(setup.data() + 4)), -40);
  EXPECT_EQ(static_cast<int32_t>(bytecodec::GetLe32(setup.data() + 8)), 40);
  Analyse(State({FrameMark::kAbsent}), 0, DriverAnalysis::kCameraSetup);
  setup = analysis.SetupResult();
  EXPECT_EQ(bytecodec::GetLe32(setup.data()), 0u);
}

TEST(SimPacketTest, ReaderResynchronisesAndRefusesOverlongLengths) {
  SimPacket request;
  request.sequence = 9;
  request.command = 0x10039;
  request.data = {1, 2, 3, 4};
  const std::vector<uint8_t> good = request.Encode();
  // The stream holds a begun start mark, then the packet with a damaged last byte, then the intact
  // packet; the reader must skip the first two and still find the third.
  std::vector<uint8_t> stream = {0x53, 0x43, 0x50, 0x99};  // a start mark begun
  // The packet with its last byte changed.
  std::vector<uint8_t> badEnd(good.begin(), good.end() - 1);
  badEnd.push_back(static_cast<uint8_t>(good.back() ^ 1));
  stream.insert(stream.end(), badEnd.begin(), badEnd.end());
  stream.insert(stream.end(), good.begin(), good.end());

  SimPacketReader reader;
  // Feeding one byte per call makes the reader assemble packets across calls. Feed reports true
  // for every byte, so a broken packet is dropped quietly.
  for (uint8_t byte : stream) ASSERT_TRUE(reader.Feed(&byte, 1));
  SimPacket packet;
  ASSERT_TRUE(reader.Next(&packet));
  EXPECT_EQ(packet.sequence, 9u);
  // The command 0x10039 comes back split: Id gives 0x39 and Kind gives 1.
  EXPECT_EQ(packet.Id(), 0x39);
  EXPECT_EQ(packet.Kind(), 1);
  EXPECT_EQ(packet.data, request.data);
  EXPECT_FALSE(reader.Next(&packet));

  std::vector<uint8_t> overlong = good;
  // Writes 0x10000 into the length field at offset 12; Feed refuses the stream outright instead of
  // waiting for that many bytes.
  bytecodec::PutLe32(overlong.data() + 12, 0x10000);
  SimPacketReader refusing;
  EXPECT_FALSE(refusing.Feed(overlong.data(), overlong.size()));
}

}  // namespace
