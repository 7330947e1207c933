// The factory thread over a pseudo-terminal, with the simulated test station
// (sim/factory) on the other end: what the station sees for each request,
// garbled input, the windows on the driven clock and the callbacks of the
// device threads; the board's outputs through the simulated executor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_input.h"
#include "main/kora/device/nmea_parse.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/vexar_state_file.h"
#include "tests/main/kora/factory/manufacture_fixture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/wait_until.h"
#include "tests/support/wifi_dongle_tools.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

// The response frame the station should see, written out by hand.
std::string Frame(uint8_t caseId, const Bytes& data) {
  // Header 4C 46, the case id, 02 where requests carry 01, then the data length.
  Bytes frame = {0x4C, 0x46, caseId, 0x02, static_cast<uint8_t>(data.size())};
  unsigned sum = static_cast<unsigned>(data.size());
  for (uint8_t b : data) {
    frame.push_back(b);
    sum += b;
  }
  // The checksum is the length byte plus the data bytes, kept to 8 bits. Frame(8, {0}) gives "4C
  // 46 08 02 01 00 01 FF", where the length 1 plus the data 0 makes the checksum 01.
  frame.push_back(static_cast<uint8_t>(sum));
  frame.push_back(0xFF);
  return HexBytes(frame);
}

SharedData* Board() { return SharedManager::Board(); }

void SetRegister(const TestRoot& root, uint32_t address, uint32_t reg, uint32_t value) {
  // A failed update is a fatal failure, but it returns only from this helper, so the caller's test
  // goes on.
  ASSERT_TRUE(VexarStateFile::Update(root.Path("/dev/vexar"),
                                     [&](VexarState& state) { state.SetRegister(3, address, reg, value); }));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string VibratorTrigger(const TestRoot& root) { return root.ReadFile("/sys/class/leds/vibrator/trigger"); }

TEST_F(ManufactureTest, VersionNamesTheProgramAndTheMicroController) {
  int first = 1;
  int second = 2;
  Board()->SetMicomVersion(first, second);
  StartFactory();
  ASSERT_TRUE(station.Request(1));
  // The last two data bytes, 01 02, are the versions set above. The checksum 0A is the low byte of
  // the length plus all the data bytes.
  EXPECT_EQ(WaitForResponse(0), "4C 46 01 02 0A 5A 4B 73 74 64 02 08 03 01 02 0A FF");
  EXPECT_TRUE(log.Contains("Packet(Version) size: 7"));
}

TEST_F(ManufactureTest, BasicReportsTheSensorChipAndWifi) {
  RecordingNeighbours neighbours;
  StartFactory();
  const struct {
    uint32_t first;   // register 0x00 at 0x30
    uint32_t second;  // register 0x0F at 0x1C
    const char* operstate;
    Bytes answer;
  } rows[] = {
      {0x03, 0x00, "up\n", {1, 0, 0, 1}},   {0x03, 0x00, "down\n", {1, 0, 0, 0}},
      {0x00, 0x07, "up\n", {1, 0, 0, 1}},   {0x00, 0x07, "down\n", {1, 0, 0, 0}},
      {0x00, 0x00, "up\n", {0, 0, 0, 1}},   {0x00, 0x00, "down\n", {0, 0, 0, 0}},
  };
  // In the table, the answer's first byte is 1 when either register holds the value in the first
  // rows (0x03 at 0x30 or 0x07 at 0x1C), and 0 when both are zero. Its last byte follows wlan0's
  // operstate.
  size_t index = 0;
  for (const auto& row : rows) {
    SetRegister(root, 0x30, 0x00, row.first);
    SetRegister(root, 0x1C, 0x0F, row.second);
    root.WriteFile("/sys/class/net/wlan0/operstate", row.operstate);
    ASSERT_TRUE(station.Request(3));
    EXPECT_EQ(WaitForResponse(index++), Frame(3, row.answer)) << row.first << " " << row.second << " " << row.operstate;
  }
  EXPECT_TRUE(log.Contains("CHIPID: 0x03"));
  EXPECT_TRUE(log.Contains("WIFI STATE: UP"));
  // The dongle is started until wlan0 was seen up, not after.
  EXPECT_EQ(neighbours.Count("DeviceWifi::FactoryStart 3"), 1u);
}

// With the real neighbours: the dongle in the board's USB list is
// recognised and its module loaded on each Basic request until wlan0 is up;
// the factory thread's end stops it and removes the module.
TEST_F(ManufactureTest, BasicStartsTheDongleUntilWlanIsUpAndTheEndStopsIt) {
  ASSERT_TRUE(WifiDongleTools::Install(root, ""));
  StartFactory();
  const struct {
    const char* usbDevices;
    const char* operstate;
    bool moduleLoaded;
    const char* logged;
  } rows[] = {
      {"", "down\n", false, "WIFI Not Connected"},
      {"0bda:8179 Realtek RTL8188EUS\n", "up\n", true, "Dongle Detect"},
  };
  size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.usbDevices);
    // First an empty USB list, so nothing is recognised and no module is loaded; then a list with
    // the dongle, which loads the module.
    root.WriteFile("/.board/usb-devices", row.usbDevices);
    root.WriteFile("/sys/class/net/wlan0/operstate", row.operstate);
    ASSERT_TRUE(station.Request(3));
    WaitForResponse(index++);
    EXPECT_EQ(root.Exists("/sys/module/8188eu"), row.moduleLoaded);
    EXPECT_TRUE(log.Contains(row.logged));
  }
  // wlan0 is up: the next request starts nothing more.
  const size_t lsusbCalls = Count(executor.Log(), "lsusb");
  ASSERT_TRUE(station.Request(3));
  WaitForResponse(index++);
  EXPECT_EQ(Count(executor.Log(), "lsusb"), lsusbCalls);

  // Deleting the factory thread ends it, and its end unloads the module.
  factory.reset();
  EXPECT_FALSE(root.Exists("/sys/module/8188eu"));
}

TEST_F(ManufactureTest, CanAnswersWhetherTheChosenSpeedIsAboveZero) {
  StartFactory();
  const struct {
    unsigned speed;
    unsigned subSpeed;
    uint8_t signal;
    Bytes answer;
  } rows[] = {
      {60, 0, 0, {1, 0, 0, 0}},
      {0, 60, 0, {0, 0, 0, 0}},
      {0, 60, 1, {1, 0, 0, 0}},
      {60, 0, 1, {0, 0, 0, 0}},
  };
  // In the table, the calibration signal picks which speed counts: 0 picks speed and 1 picks
  // subSpeed. The first answer byte is 1 when the picked speed is above zero. For example, the row
  // {0, 60, 1} picks 60 and answers 1.
  size_t index = 0;
  for (const auto& row : rows) {
    Board()->SetSpeed(row.speed);
    Board()->SetSubSpeed(row.subSpeed);
    ConfigManager::Instance()->GetCalibConf()->Speed.Signal = row.signal;
    ASSERT_TRUE(station.Request(5));
    EXPECT_EQ(WaitForResponse(index++), Frame(5, row.answer)) << row.speed << " " << row.subSpeed;
  }
}

TEST_F(ManufactureTest, CameraAnswersOnEveryPassForFiveSeconds) {
  StartFactory();
  const Clock::SteadyTime start = clock.SteadyNow();
  // The hold is raised before the request, so the clock can run through the whole five-second
  // window without the test stepping it.
  factory->HoldAt(After(start, 60000));
  ASSERT_TRUE(station.Request(14));
  RunUntil(After(start, 60000));
  // Accepted, then one answer on each 100-ms pass up to the one that ends
  // the window (5.1 s): 52, all alike; none after.
  const std::vector<std::string> responses = station.Responses();
  EXPECT_EQ(responses.size(), 52u);
  for (const std::string& response : responses) EXPECT_EQ(response, Frame(14, {3, 2, 9}));
  // Once the window has run out, no case is left pending.
  EXPECT_EQ(factory->PendingCase(), 0);
}

TEST_F(ManufactureTest, DipSwitchAnswersTheLowFourBits) {
  StartFactory();
  // The value 09 is binary 1001, which gives one byte per low bit: 1, 0, 0, 1.
  root.WriteFile("/sys/class/misc/vexar/paino_buttons", "09\n");
  ASSERT_TRUE(station.Request(34));
  EXPECT_EQ(WaitForResponse(0), Frame(34, {1, 0, 0, 1}));

  // Without the file the read fails, and the case answers all zeros.
  ASSERT_EQ(unlink(root.Path("/sys/class/misc/vexar/paino_buttons").c_str()), 0);
  const size_t before = station.Responses().size();
  ASSERT_TRUE(station.Request(34));
  ASSERT_TRUE(log.WaitFor("read dipswitch failure"));
  IdlePasses();
  // The newest response is the one given after the failed read.
  EXPECT_EQ(ResponsesFrom(station.Responses().size() - 1).front(), Frame(34, {0, 0, 0, 0}));
  EXPECT_GT(station.Responses().size(), before);
}

TEST_F(ManufactureTest, SpeakerRecordsPlaysAndAnswersAfterFiveSeconds) {
  StartFactory();
  const Clock::SteadyTime start = clock.SteadyNow();
  ASSERT_TRUE(station.Request(8));
  EXPECT_EQ(WaitForResponse(0), Frame(8, {0}));
  // The clock stands still otherwise: the five seconds are the case's own.
  EXPECT_EQ(clock.SteadyNow() - start, seconds(5));
  // In this order: the old recording removed, recording and the tone
  // started, then the recording played.
  const std::string recording = root.Path("/tmp/sample.wav");
  const std::vector<std::string> steps = {
      "text=rm -rf '" + recording + "'",
      "text=arecord -D hw:0,0 -d 5 -f S16_LE -r 22050 '" + recording + "' &",
      "text=aplay -Dplughw:1,0 '" + root.Path("/kora7/res/sound/khz_one.wav") + "' &",
      "text=aplay -Dplughw:1,0 '" + recording + "'\n",
  };
  // The trailing newline ends the command there, so only the play command without a trailing " &"
  // can match.
  ASSERT_TRUE(executor.WaitForLog(steps.back())) << executor.Log();
  const std::string executorLog = executor.Log();
  size_t at = 0;
  // Each step is searched from where the one before it was found, so the steps must appear in this
  // order. A missing step leaves the position unchanged, so the later steps are still checked.
  for (const std::string& step : steps) {
    const size_t found = executorLog.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << "\n" << executorLog;
    if (found != std::string::npos) at = found;
  }
}

TEST_F(ManufactureTest, SetSerialWritesNineBytesAndKeepsTheSerialOtherwise) {
  StartFactory();
  const Bytes serial = {0x25, 0x03, 0x0C, 0x41, 0x07, 0x4B, 0x52, 0x02, 0x26};
  ASSERT_TRUE(station.Request(11, serial));
  EXPECT_EQ(WaitForResponse(0), Frame(11, serial));
  const std::string flash = root.ReadFile("/dev/mtd1");
  // The nine bytes are stored as lowercase hex text, two digits per byte, followed by a NUL.
  EXPECT_NE(flash.find(std::string("25030c41074b520226") + '\0'), std::string::npos);

  // With ten bytes, the request is refused. The answer still carries the stored serial, and the
  // flash stays byte for byte the same.
  Bytes tooLong = serial;
  tooLong.push_back(0x99);
  ASSERT_TRUE(station.Request(11, tooLong));
  EXPECT_EQ(WaitForResponse(1), Frame(11, serial));
  EXPECT_EQ(root.ReadFile("/dev/mtd1"), flash);

  // Case 177 reads back the serial that is stored.
  ASSERT_TRUE(station.Request(177));
  EXPECT_EQ(WaitForResponse(2), Frame(177, serial));
}

TEST_F(ManufactureTest, GetSerialOfABoxWithoutOneIsNineZeros) {
  StartFactory();
  ASSERT_TRUE(station.Request(177));
  // On a root set up with an empty serial, the read gives nine zero bytes.
  EXPECT_EQ(WaitForResponse(0), Frame(177, Bytes(9, 0)));
}

TEST_F(ManufactureTest, GarbledRequestsAreDroppedAndTheSessionGoesOn) {
  StartFactory();
  // The checksum byte is 07, but a zero length with no data sums to 0, which is why the log reads
  // "7 / 0".
  Bytes badChecksum = {0x4C, 0x46, 0x01, 0x01, 0x00, 0x07, 0xFF};
  const struct {
    const char* what;
    Bytes bytes;
    const char* logged;
  } cases[] = {
      {"case 2", {0x4C, 0x46, 0x02, 0x01, 0x00, 0x00, 0xFF}, "UnKnown Packet"},
      {"case 117", {0x4C, 0x46, 0x75, 0x01, 0x00, 0x00, 0xFF}, "UnKnown Packet"},
      {"bad checksum", badChecksum, "request packet checksum error: 7 / 0"},
      {"bad end", {0x4C, 0x46, 0x01, 0x01, 0x00, 0x00, 0xFE}, "error. end character 0xfe"},
      {"64 noise bytes", Bytes(64, 0x5A), nullptr},
  };
  for (const auto& one : cases) {
    // Clearing the log lets WaitFor see only what this input caused.
    log.Clear();
    ASSERT_TRUE(station.Send(one.bytes));
    if (one.logged != nullptr) {
      EXPECT_TRUE(log.WaitFor(one.logged)) << one.what;
    }
    // A few passes give a late response time to show up before the list is checked for emptiness.
    IdlePasses();
    EXPECT_TRUE(station.Responses().empty()) << one.what;
  }
  ASSERT_TRUE(station.Request(1));
  EXPECT_NE(WaitForResponse(0).find("4C 46 01 02 0A"), std::string::npos);
  // Besides the single answer, the station saw no malformed frame during the garbled input.
  EXPECT_TRUE(station.BadFrames().empty());
}

TEST_F(ManufactureTest, LanguageOutsideItsTableIsAnsweredToo) {
  StartFactory();
  // Language 2 maps to a name in the table; 200 and an empty request fall outside it. Each of the
  // three is answered with 1.
  ASSERT_TRUE(station.Request(10, {2}));
  EXPECT_EQ(WaitForResponse(0), Frame(10, {1}));
  EXPECT_TRUE(log.Contains("language(2): EN"));
  ASSERT_TRUE(station.Request(10, {200}));
  EXPECT_EQ(WaitForResponse(1), Frame(10, {1}));
  EXPECT_TRUE(log.Contains("language(200): UNKNOWN"));
  ASSERT_TRUE(station.Request(10));
  EXPECT_EQ(WaitForResponse(2), Frame(10, {1}));
  EXPECT_TRUE(log.Contains("language(-1): UNKNOWN"));
  // The language case also plays a sound file from the root's resources through the executor.
  EXPECT_TRUE(executor.WaitForLog("text=aplay -Dplughw:1,0 '" + root.Path("/kora7/res/sound/1001.wav") + "'"));
}

TEST_F(ManufactureTest, ARequestInPiecesAndTwoInOneWriteAreAnswered) {
  StartFactory();
  const Bytes version = {0x4C, 0x46, 0x01, 0x01, 0x00, 0x00, 0xFF};
  // The bytes go out 20 ms apart, so the loop must put the request together across several reads.
  ASSERT_TRUE(station.SendSlowly(version, milliseconds(20)));
  EXPECT_NE(WaitForResponse(0).find("4C 46 01 02 0A"), std::string::npos);

  Bytes both = {0x4C, 0x46, 0x42, 0x01, 0x00, 0x00, 0xFF};  // KLine
  both.insert(both.end(), {0x4C, 0x46, 0x09, 0x01, 0x00, 0x00, 0xFF});  // Mic
  // KLine (case 0x42, which is 66) and Mic (case 9) arrive in one write. They are answered in the
  // order sent, after the Version answer that ResponsesFrom(1) skips.
  ASSERT_TRUE(station.Send(both));
  ASSERT_TRUE(station.WaitForResponses(3));
  EXPECT_EQ(ResponsesFrom(1), (std::vector<std::string>{Frame(66, {1}), Frame(9, {0})}));
}

TEST_F(ManufactureTest, GpioVibratesForItsWindowThenAnswers) {
  StartFactory();
  const Clock::SteadyTime start = clock.SteadyNow();
  ASSERT_TRUE(station.Request(4));
  ASSERT_TRUE(WaitUntil([&] { return VibratorTrigger(root) == "timer\n"; }));
  // The vibrator runs on a timer, 200 ms on and 50 ms off.
  EXPECT_TRUE(WaitUntil([&] { return root.ReadFile("/sys/class/leds/vibrator/delay_on") == "200\n"; }));
  EXPECT_EQ(root.ReadFile("/sys/class/leds/vibrator/delay_off"), "50\n");
  // Up to 1000 ms on the driven clock there is no answer. With the hold at 1200 ms, the answer
  // comes, and the capped clock cannot be past 1200 by then.
  RunUntil(After(start, 1000));
  EXPECT_TRUE(station.Responses().empty());
  factory->HoldAt(After(start, 1200));
  EXPECT_EQ(WaitForResponse(0), Frame(4, {0, 0, 0, 1}));
  EXPECT_LE(clock.SteadyNow() - start, milliseconds(1200));
  EXPECT_TRUE(WaitUntil([&] { return VibratorTrigger(root) == "none\n"; }));
}

TEST_F(ManufactureTest, ARequestReplacingGpioStopsTheVibratorWithoutAnswer) {
  StartFactory();
  const Clock::SteadyTime start = clock.SteadyNow();
  ASSERT_TRUE(station.Request(4));
  ASSERT_TRUE(WaitUntil([&] { return VibratorTrigger(root) == "timer\n"; }));
  // The Version request arrives 500 ms into the GPIO window.
  RunUntil(After(start, 500));
  ASSERT_TRUE(station.Request(1));
  EXPECT_NE(WaitForResponse(0).find("4C 46 01 02 0A"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return VibratorTrigger(root) == "none\n"; }));
  // Running on to 3000 ms shows the replaced GPIO case never answers later.
  RunUntil(After(start, 3000));
  EXPECT_EQ(station.Responses().size(), 1u);
}

TEST_F(ManufactureTest, CallbacksAnswerOnlyWhileTheirCaseIsPending) {
  // No sensor chip: the G-sensor thread reads nothing, the test is the
  // only source of samples.
  SetRegister(root, 0x30, 0x00, 0x00);
  StartFactory();
  // Waits until every given frame appears somewhere in the responses, in any order. Other frames,
  // such as the module thread's GPS zeros, may sit among them.
  const auto waitFor = [&](const std::vector<std::string>& frames) {
    return WaitUntil([&] {
      const std::vector<std::string> all = station.Responses();
      for (const std::string& frame : frames) {
        if (std::find(all.begin(), all.end(), frame) == all.end()) return false;
      }
      return true;
    });
  };

  // G-sensor: each axis's change against the sample before.
  ASSERT_TRUE(station.Request(6));
  ASSERT_TRUE(WaitUntil([&] { return factory->PendingCase() == 6; }));
  // The first sample is compared against zeros. In the expected frames, 80 stands for no change:
  // x's -100 and then +100 give 78 and 82, z's first 1000 gives 100, and y's +5000 gives 160.
  factory->onGsensorCallback(0, 0, 1000);
  factory->onGsensorCallback(-100, 0, 1000);
  factory->onGsensorCallback(0, 5000, 1000);
  ASSERT_TRUE(station.WaitForResponses(9));
  EXPECT_EQ(station.Responses(),
            (std::vector<std::string>{Frame(6, {0xB1, 80}), Frame(6, {0xB2, 80}), Frame(6, {0xB3, 100}),
                                      Frame(6, {0xB1, 78}), Frame(6, {0xB2, 80}), Frame(6, {0xB3, 80}),
                                      Frame(6, {0xB1, 82}), Frame(6, {0xB2, 160}), Frame(6, {0xB3, 80})}));
  ASSERT_TRUE(station.Request(97));
  EXPECT_EQ(WaitForResponse(9), Frame(97, {0}));
  // Case 97 has replaced case 6, so this sample brings no answer and the count stays at ten.
  factory->onGsensorCallback(3000, 0, 0);
  IdlePasses();
  EXPECT_EQ(station.Responses().size(), 10u);

  // GPS: the three strongest satellites (the module thread, without a
  // module, reports zeros meanwhile).
  ASSERT_TRUE(station.Request(7));
  ASSERT_TRUE(WaitUntil([&] { return factory->PendingCase() == 7; }));
  // The strongest three are 42, 40 and 35; 0 and -1 do not place. The second list has only two
  // entries, and the rest of the array is zero, so its third place answers 0.
  int sky[NMEA_MAXCHANNELS] = {35, 0, 42, -1, 40, 12};
  factory->onGpsCallback(sky);
  int few[NMEA_MAXCHANNELS] = {42, 35};
  factory->onGpsCallback(few);
  EXPECT_TRUE(waitFor({Frame(7, {42, 40, 35}), Frame(7, {42, 35, 0})}));

  // Button: a real press on the board's buttons.
  ASSERT_TRUE(station.Request(33));
  ASSERT_TRUE(WaitUntil([&] { return factory->PendingCase() == 33; }));
  // A press is a miscellaneous event followed by a sync record. Both go out in one write to the
  // root's event device, where the board's button thread reads them.
  uint8_t press[2 * InputEvents::kRecordSize];
  uint8_t record[InputEvents::kRecordSize];
  InputEvents::Encode({EV_MSC, 1, 1}, record);
  std::copy(record, record + sizeof(record), press);
  InputEvents::Encode({EV_SYN, 0, 0}, record);
  std::copy(record, record + sizeof(record), press + sizeof(record));
  const int fd = open(root.Path("/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, press, sizeof(press)), static_cast<ssize_t>(sizeof(press)));
  close(fd);
  EXPECT_TRUE(waitFor({Frame(33, {1})}));
  EXPECT_TRUE(log.Contains("type: 1 times: 1"));

  // Outside the window nothing answers.
  RunUntil(After(clock.SteadyNow(), 11000));
  // Well past the button window, no case is pending, so these direct callbacks must add no
  // response.
  const size_t settled = station.Responses().size();
  factory->onButtonCallback(1, 1);
  factory->onGpsCallback(sky);
  factory->onGsensorCallback(0, 0, 0);
  IdlePasses();
  EXPECT_EQ(station.Responses().size(), settled);
}

}  // namespace
