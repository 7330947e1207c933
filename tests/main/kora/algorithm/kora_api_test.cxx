// The algorithm front-end against the scripted peer: the exact requests of
// its initialisation (golden lists), frames and modes.
#include "main/kora/algorithm/kora_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/main/kora/algorithm/algorithm_peer.h"
#include "tests/main/kora/algorithm/algorithm_requests.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fast_ipc_timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Records every callback under the mutex, since callbacks can arrive on a thread other than the
// test's, which waits for them with WaitUntil. Result and set-up payloads are copied by value, so
// nothing keeps pointing into the caller's data.
class RecordingCallback : public ICallback {
 public:
  void CallbackFunction(API_KORA_CB_TYPE type, void* data) override {
    std::lock_guard<std::mutex> lock(mutex);
    types.push_back(type);
    // Only result and set-up types keep a payload, so results and setups are indexed apart from
    // types. After a result, a set-up and a result, the second result is results[1] while types
    // has three entries.
    if (type == API_KORA_CB_RESULT) results.push_back(*static_cast<DsmNotify*>(data));
    if (type == API_KORA_CB_SETUP) setups.push_back(*static_cast<DsmSetupNotify*>(data));
  }
  // Locked count that WaitUntil polls; the vectors are read directly only after this has reached
  // the expected number.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return types.size();
  }
  std::mutex mutex;
  std::vector<API_KORA_CB_TYPE> types;
  std::vector<DsmNotify> results;
  std::vector<DsmSetupNotify> setups;
};

// One initialisation scenario. Its name is also the section header in the golden file, so renaming
// or adding a case needs the golden file regenerated.
struct InitCase {
  const char* name;
  int sensitivity;
  int distractionEnable;
  bool fixedLimits;
  uint32_t cameraId;
  int headDownEnable;
  int outerBox;
  int testMode;
};

// Builds the init parameters from a case. Every field not taken from the case is a fixed literal,
// so changing any literal here changes every golden request list.
_DsmInitParam Param(const InitCase& c) {
  _DsmInitParam param;
  // Zeroing first leaves every field not set below at zero, so the requests built from it repeat
  // exactly.
  std::memset(&param, 0, sizeof(param));
  param.gating = 1;
  param.cameraId = c.cameraId;
  param.inputImageFormat = 6;
  param.cameraFps = 30.0;
  param.algorithmFps = 10.0;
  param.cameraWidth = param.algorithmWidth = 1280;
  param.cameraHeight = param.algorithmHeight = 720;
  param.driverSeatSide = 1;
  param.setupPitchMin = -11;
  param.setupPitchMax = 12;
  param.setupYawMin = -13;
  param.setupYawMax = 14;
  param.setupRollMin = -15;
  param.setupRollMax = 16;
  param.faceIdPitchMin = -21;
  param.faceIdPitchMax = 22;
  param.faceIdYawMin = -23;
  param.faceIdYawMax = 24;
  param.faceIdRollMin = -25;
  param.faceIdRollMax = 26;
  param.outerBoxType = c.outerBox;
  for (int g = 0; g < _DsmInitParam::kGroups; ++g) {
    param.group[g].enable = 1;
    param.group[g].sensitivity = c.sensitivity;
    param.group[g].activeSpeed = 31 + g;
  }
  // These overrides must follow the loop, which enables every group. The seat belt gets its own
  // sensitivity and duration, and the derived-limits check expects Init to keep that duration.
  param.group[_DsmInitParam::kDistraction].enable = static_cast<uint8_t>(c.distractionEnable);
  param.group[_DsmInitParam::kHeadDown].enable = static_cast<uint8_t>(c.headDownEnable);
  param.group[_DsmInitParam::kSeatbelt].sensitivity = 1;
  param.group[_DsmInitParam::kSeatbelt].duration = 15000;
  param.testMode = c.testMode;
  param.testRangeA = param.testRangeB = 70;
  param.standardPitch = 3;
  param.standardYaw = 4;
  param.initialPitch = 5;
  param.initialYaw = 6;
  param.fixedSetupLimits = c.fixedLimits ? 1 : 0;
  return param;
}

// Row fields follow InitCase order: name, sensitivity, distraction enable, fixed limits, camera
// id, head-down enable, outer box, test mode. Cases below pick kCases[0] and kCases[2] by index,
// so reordering rows changes what they check.
const std::vector<InitCase> kCases = {
    {"sensitivity 2, distraction 1, free limits, unknown camera", 2, 1, false, 0x10010101, 1, 0, 0},
    {"sensitivity 1, distraction 2, fixed limits, KORA7SE camera", 1, 2, true, 0x10020202, 1, 1, 1},
    {"sensitivity 3, distraction 2, free limits, ORBEX camera, no head down", 3, 2, false, 0x10040302, 0, 2, 0},
    {"sensitivity 3, distraction 1, fixed limits, camera 0x10030302", 3, 1, true, 0x10030302, 1, 0, 0},
    {"sensitivity 1, distraction 1, free limits, camera 0x10050303", 1, 1, false, 0x10050303, 1, 0, 0},
    {"sensitivity 2, distraction 2, fixed limits, ORBEX camera", 2, 2, true, 0x10040302, 1, 2, 0},
};

// Splits the golden file into sections keyed by the text after "== ". Blank lines are dropped, and
// lines before any header go under the empty key. A header with no lines still gets an empty
// entry, and a file that cannot be opened yields an empty map.
std::map<std::string, std::vector<std::string>> ReadGolden(const std::string& path) {
  std::map<std::string, std::vector<std::string>> sections;
  std::ifstream in(path);
  std::string line;
  std::string current;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      current = line.substr(3);
      sections[current];
    } else if (!line.empty()) {
      sections[current].push_back(line);
    }
  }
  return sections;
}

// Members are built in declaration order and peer is constructed from root, so root must stay
// declared first. Each case's koraAPI is a local and is destroyed before them.
class KoraApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.Start()); }

  // Describes the peer's recorded requests from index from onward, so a case can skip those sent
  // before a chosen point such as initialisation.
  std::vector<std::string> Described(size_t from) {
    std::vector<std::string> lines;
    const auto requests = peer.Requests();
    for (size_t i = from; i < requests.size(); ++i) lines.push_back(DescribeRequest(requests[i]));
    return lines;
  }

  TestRoot root;
  AlgorithmPeer peer{root};
  FakeClock clock;
  RecordingCallback callback;
};

TEST_F(KoraApiTest, InitialisationSendsTheGoldenRequestList) {
  const std::string goldenPath = TestPaths::Source("tests/main/kora/algorithm/golden/kora_api_init.txt");
  const auto golden = ReadGolden(goldenPath);
  std::ostringstream produced;
  for (const InitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = peer.Requests().size();
    _DsmInitParam param = Param(c);
    {
      // The inner scope destroys the api before the requests are read, so anything sent while it
      // is torn down is in the list too.
      koraAPI api(&callback, clock, FastIpcTiming());
      api.API_KORA_Init("/kora7/res/ROMfiles/", 8, &param, 0x33C3131, 0x8003131);
      EXPECT_TRUE(api.IsInitialized());
      api.API_KORA_DeInit();
      EXPECT_FALSE(api.IsInitialized());
    }
    const std::vector<std::string> lines = Described(before);
    // The produced text follows the format ReadGolden parses: a header, one line per request, then
    // a blank line.
    produced << "== " << c.name << "\n";
    for (const std::string& line : lines) produced << line << "\n";
    produced << "\n";
    const auto expected = golden.find(c.name);
    // With KORA7_UPDATE_GOLDEN set, nothing is compared, and the golden file is rewritten after
    // the loop from the lists produced for all cases.
    if (std::getenv("KORA7_UPDATE_GOLDEN") == nullptr) {
      ASSERT_NE(expected, golden.end()) << "no golden list";
      EXPECT_EQ(lines, expected->second);
    }
  }
  if (std::getenv("KORA7_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(goldenPath) << produced.str();
  }
}

TEST_F(KoraApiTest, DerivedLimitsAreWrittenBackIntoTheSettings) {
  _DsmInitParam param = Param(kCases[2]);  // sensitivity 3, distraction 2, outer box 2
  koraAPI api(&callback, clock, FastIpcTiming());
  // Init writes derived values back into the struct it is given, so param is both input and output
  // here.
  api.API_KORA_Init("/rom/", 8, &param, 1, 2);
  EXPECT_EQ(param.distractionYawLeft, 25);
  EXPECT_EQ(param.distractionYawRight, 25);
  EXPECT_EQ(param.distractionPitchDown, 15);
  EXPECT_EQ(param.distractionPitchUp, 15);
  EXPECT_EQ(param.headDownLimit, 30);
  EXPECT_EQ(param.group[_DsmInitParam::kDrowsiness].duration, 1500);
  EXPECT_EQ(param.group[_DsmInitParam::kSeatbelt].duration, 15000) << "the seat belt keeps its own";
  // Outer box 2 on a 1280 x 720 image: {100, 150, 520, 280} scaled by 16/9 and 1.5.
  EXPECT_EQ(param.setupFaceRect.x, 177);
  EXPECT_EQ(param.setupFaceRect.y, 225);
  EXPECT_EQ(param.setupFaceRect.width, 924);
  EXPECT_EQ(param.setupFaceRect.height, 420);
  // The face-id rectangle must equal the set-up rectangle byte for byte.
  EXPECT_EQ(std::memcmp(&param.setupFaceRect, &param.faceIdFaceRect, sizeof(_param_rect)), 0);
  _param_rect inner;
  // The api computes the inner rectangle with factors 2.0 and 0.5 from the settings of the Init
  // above.
  api.API_KORA_GetCalibInRect(&inner, 2.0f, 0.5f);
  EXPECT_EQ(inner.x, 500);
  EXPECT_EQ(inner.y, 60);
  EXPECT_EQ(inner.width, 400);
  EXPECT_EQ(inner.height, 105);
}

TEST_F(KoraApiTest, FailedInitialisationLeavesFramesIgnored) {
  // Makes the peer answer request 0 with one zero word, which Init must treat as a failure and log
  // together with the algorithm's error.
  ASSERT_TRUE(peer.Command("{\"op\": \"set\", \"id\": 0, \"data\": \"00000000\"}"));
  LogCapture log;
  _DsmInitParam param = Param(kCases[0]);
  koraAPI api(&callback, clock, FastIpcTiming());
  api.API_KORA_Init("/rom/", 7, &param, 1, 2);
  EXPECT_FALSE(api.IsInitialized());
  EXPECT_TRUE(log.Contains("IPC_VX_Initialize ERROR 0 CODE 11 DATA 22")) << log.Text();
  std::vector<uint8_t> frame(IDsmIPC::kFrameSize);
  api.API_KORA_SetFrame(frame.data(), 0, 1);
  // Described(0) covers the failed Init as well as the frame, so neither may create anything or
  // send image or vehicle data.
  for (const std::string& line : Described(0)) {
    EXPECT_EQ(line.find("Create"), std::string::npos);
    EXPECT_EQ(line.find("SetInputImage"), std::string::npos);
    EXPECT_EQ(line.find("SetVehicle_CANData"), std::string::npos);
  }
}

TEST_F(KoraApiTest, FramesCarryTheFlagWordOfTheMode) {
  _DsmInitParam param = Param(kCases[2]);  // head down off
  // Head down is off in kCases[2] and the phone group is disabled too; the normal-mode flag word
  // expected below is 0x1c2111.
  param.group[_DsmInitParam::kPhone].enable = 0;
  koraAPI api(&callback, clock, FastIpcTiming());
  api.API_KORA_Init("/rom/", 8, &param, 1, 2);
  ASSERT_TRUE(api.IsInitialized());
  std::vector<uint8_t> frame(IDsmIPC::kFrameSize, 0x40);
  const size_t before = peer.Requests().size();
  // A mode change applies from the next frame: frame 11 goes out in the normal mode, frame 12 in
  // camera set-up and frame 13 in face-id capture.
  api.API_KORA_SetFrame(frame.data(), 0x30050, 11);
  EXPECT_EQ(api.API_KORA_SetOperationMode(DSM_OPERATION_CAMERA_SETUP), DSM_OPERATION_CAMERA_SETUP);
  EXPECT_EQ(api.API_KORA_SetOperationMode(DSM_OPERATION_CAMERA_SETUP), 0) << "unchanged";
  api.API_KORA_SetFrame(frame.data(), 0x30050, 12);
  EXPECT_EQ(api.API_KORA_SetOperationMode(DSM_OPERATION_FACEID_CAPTURE), DSM_OPERATION_FACEID_CAPTURE);
  api.API_KORA_SetFrame(frame.data(), 7, 13);
  // In each SetInputImage line the second value is the frame number (11 is 0xb), and the offsets
  // 0, 0xe1400 and 0x1c2800 step by 0xe1400 per frame. Both non-normal modes add
  // SetSetupFaceID_RequestFeature after the image.
  EXPECT_EQ(Described(before), (std::vector<std::string>{
                                   "SetVehicle_CANData 0x30050",
                                   "SetInputImage 0x0 0xb 0x1c2111",
                                   "SetVehicle_CANData 0x30050",
                                   "SetInputImage 0xe1400 0xc 0x1000000",
                                   "SetSetupFaceID_RequestFeature",
                                   "SetVehicle_CANData 0x7",
                                   "SetInputImage 0x1c2800 0xd 0x2000000",
                                   "SetSetupFaceID_RequestFeature",
                               }));
}

TEST_F(KoraApiTest, ResultsReachTheCallback) {
  _DsmInitParam param = Param(kCases[0]);
  // Param sets gating to 1; this case clears it before Init.
  param.gating = 0;
  koraAPI api(&callback, clock, FastIpcTiming());
  api.API_KORA_Init("/rom/", 8, &param, 1, 2);
  ASSERT_TRUE(api.IsInitialized());
  std::vector<int32_t> result(68, 0);
  result[0] = 0x3000002;  // face, eyes closed
  result[46] = 900;
  // The peer answers request 9 with these 68 words, then raises callback 64, after which exactly
  // one result must be delivered.
  ASSERT_TRUE(peer.Command("{\"op\": \"set\", \"id\": 9, \"data\": \"" + AlgorithmPeer::HexWords(result) + "\"}"));
  ASSERT_TRUE(peer.Command("{\"op\": \"callback\", \"id\": 64, \"data\": \"\"}"));
  WaitUntil([&] { return callback.Count() >= 1u; });
  // Checked again after the wait to catch a second, unexpected callback.
  ASSERT_EQ(callback.Count(), 1u);
  EXPECT_EQ(callback.types[0], API_KORA_CB_RESULT);
  EXPECT_EQ(callback.results[0].event, 0x10020u);
  EXPECT_EQ(callback.results[0].psr.word[0], 1u);
  EXPECT_EQ(callback.results[0].face.word[13], 1068) << "face points from the face-parts record";

  // A set-up result in camera set-up mode.
  api.API_KORA_SetOperationMode(DSM_OPERATION_CAMERA_SETUP);
  std::vector<int32_t> setup(1036, 0);
  setup[0] = 1;
  setup[1] = -7;
  setup[2] = 9;
  // Set-up words 1 and 2 come back as pitch -7 and yaw 9.
  ASSERT_TRUE(peer.Command("{\"op\": \"set\", \"id\": 8, \"data\": \"" + AlgorithmPeer::HexWords(setup) + "\"}"));
  ASSERT_TRUE(peer.Command("{\"op\": \"callback\", \"id\": 63, \"data\": \"\"}"));
  WaitUntil([&] { return callback.Count() >= 2u; });
  ASSERT_EQ(callback.Count(), 2u);
  EXPECT_EQ(callback.setups[0].camSetup.code, 15);
  EXPECT_EQ(callback.setups[0].camSetup.yaw, 9);
  EXPECT_EQ(callback.setups[0].camSetup.pitch, -7);

  // A missing result still delivers an all-zero record.
  ASSERT_TRUE(peer.Command("{\"op\": \"noreply\", \"id\": 9}"));
  LogCapture log;
  ASSERT_TRUE(peer.Command("{\"op\": \"callback\", \"id\": 64, \"data\": \"\"}"));
  WaitUntil([&] { return callback.Count() >= 3u; });
  ASSERT_EQ(callback.Count(), 3u);
  // The set-up callback took types[1], so this third callback's record is results[1].
  EXPECT_EQ(callback.results[1].event, 0u);
  EXPECT_TRUE(log.Contains("pResult : is NULL"));
}

// Frames that keep failing are said once: refused by the algorithm, with
// the algorithm's error; with the link down only by the link's own outage
// line (asking the algorithm for its error would be two more failures).
TEST_F(KoraApiTest, FramesThatKeepFailingAreSaidOnce) {
  // One way the link can fail, with the number of each log line that twelve failing frames may
  // leave.
  struct Case {
    const char* name;
    const char* peerDoes;
    int frameReports;  // "input img faild" with "LAST ERROR CODE"
    // How many times "algorithm link down" may appear; non-zero also means the link must be seen
    // down before any frame is sent.
    int linkLines;
  };
  const Case cases[] = {
      {"refused", "{\"op\": \"set\", \"id\": 57, \"data\": \"00000000\"}", 1, 0},
      {"link closed", "{\"op\": \"close\"}", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _DsmInitParam param = Param(kCases[0]);
    koraAPI api(&callback, clock, FastIpcTiming());
    api.API_KORA_Init("/rom/", 8, &param, 1, 2);
    ASSERT_TRUE(api.IsInitialized());
    LogCapture log;
    ASSERT_TRUE(peer.Command(c.peerDoes));
    // For the closed link this waits until the client has seen the outage, so every frame meets a
    // down link; in the refused case the link must still be up.
    ASSERT_TRUE(WaitUntil([&] { return api.Client()->LinkDown() == (c.linkLines > 0); }));
    std::vector<uint8_t> frame(IDsmIPC::kFrameSize);
    // Twelve failing frames, yet each count below is at most one.
    for (unsigned long number = 1; number <= 12; ++number) api.API_KORA_SetFrame(frame.data(), 0, number);
    EXPECT_EQ(log.Count("input img faild"), c.frameReports) << log.Text();
    EXPECT_EQ(log.Count("LAST ERROR CODE"), c.frameReports) << log.Text();
    EXPECT_EQ(log.Count("algorithm link down"), c.linkLines) << log.Text();
  }
}

TEST_F(KoraApiTest, FaceIdDataIsCopiedWhereTheAlgorithmAsks) {
  // A 4-byte header followed by 4228 payload bytes; each payload byte is the low byte of its
  // index, so a misplaced or shifted copy shows up.
  std::vector<uint8_t> faceIds(4 + 4228, 0);
  faceIds[0] = faceIds[2] = 1;
  for (size_t i = 4; i < faceIds.size(); ++i) faceIds[i] = static_cast<uint8_t>(i);
  _DsmInitParam param = Param(kCases[0]);
  param.faceIdData = faceIds.data();
  param.faceIdDataSize = static_cast<int32_t>(faceIds.size());
  koraAPI api(&callback, clock, FastIpcTiming());
  api.API_KORA_Init("/rom/", 8, &param, 1, 2);
  ASSERT_TRUE(api.IsInitialized());
  // Callback 65's data tells the api where to write. The whole buffer, header included, must then
  // be found at offset 0x7ea000 of the client's segment.
  ASSERT_TRUE(peer.Command("{\"op\": \"callback\", \"id\": 65, \"data\": \"00a07e00\"}"));
  WaitUntil([&] { return callback.Count() >= 1u; });
  ASSERT_EQ(callback.Count(), 1u);
  EXPECT_EQ(callback.types[0], API_KORA_CB_FACEID);
  const uint8_t* written = api.Client()->SegmentAddress() + 0x7ea000;
  EXPECT_TRUE(std::equal(faceIds.begin(), faceIds.end(), written));
}

}  // namespace
