// The settings record as its JSON text: writing, reading, missing values
// and the rules beside the field table.
#include "main/kora/config/config_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "main/kora/config/calib_conf_fields.h"
#include "tests/support/log_capture.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"

namespace {

// Reads a reference file from the source tree's golden folder; the tests that use it compare byte
// for byte, so any change in key order, spacing or values means the golden file has to change too.
std::string Golden(const std::string& name) { return ReadHostFile(TestPaths::Source("tests/main/kora/config/golden/" + name)); }

// Parses into a default-constructed record. A failed parse is reported along with its input text,
// but the record is still returned, so the calling test goes on to check its fields.
calib_conf Parsed(const std::string& text, bool vss = false) {
  calib_conf record;
  EXPECT_TRUE(ConfigJson::Parse(text, vss, &record)) << text;
  return record;
}

// Builds the text for the record, passing reset and vss through unchanged; a failed build is
// reported and the possibly empty text is still returned.
std::string Made(const calib_conf& record, bool reset = false, bool vss = false) {
  std::string text;
  EXPECT_TRUE(ConfigJson::Make(record, reset, vss, text));
  return text;
}

// Compares every byte of the two records, padding and bytes outside the field table included, so a
// parse passes only if it leaves each byte as the expected record has it.
bool SameBytes(const calib_conf& a, const calib_conf& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// A record whose every table field holds a random value of its kind (texts
// shorter than their field); the bytes outside the table stay random too.
calib_conf RandomRecord(std::mt19937& random) {
  calib_conf record;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&record);
  // Every byte is filled first, so padding and reserved arrays hold random values too, and the
  // round-trip tests can see which of those bytes a parse overwrites.
  for (size_t i = 0; i < sizeof(record); ++i) bytes[i] = static_cast<unsigned char>(random());
  for (const CalibField& field : CalibFields()) {
    if (field.kind == CalibKind::Bool) {
      // Only 0 or 1, because a JSON bool can carry just those two values back into the byte.
      bytes[field.offset] = random() & 1;
    } else if (field.kind == CalibKind::Text) {
      // The length is from 0 to width - 1, leaving room for the terminator; for example, a 32-byte
      // field holds at most 31 characters.
      const size_t length = random() % field.width;
      // The whole field is zeroed before the characters go in, so the bytes after the text are
      // zero, which is what the byte-for-byte round trip expects a parsed string to leave.
      std::memset(bytes + field.offset, 0, field.width);
      // Printable ASCII only (95 codes from the space on), so no byte is replaced as bad UTF-8 and
      // no NUL cuts the text short.
      for (size_t i = 0; i < length; ++i) bytes[field.offset + i] = static_cast<unsigned char>(' ' + random() % 95);
    }
  }
  return record;
}

TEST(ConfigJsonTest, DefaultRecordGivesTheGoldenText) {
  // Pins the default record's full text against the golden file.
  EXPECT_EQ(Made(calib_conf()), Golden("config_default.json"));
}

TEST(ConfigJsonTest, EmptyObjectGivesTheAbsentGroupValues) {
  // An empty object gives the values used for absent groups. These are not the constructor's
  // values: the manager tests see WorkingSpeed 5 and NIC "eth0" from the constructor, but 6 and
  // "usb0" here.
  const calib_conf r = Parsed("{}");
  EXPECT_EQ(+r.MAGIC, 0);
  EXPECT_EQ(+r.CAN.Baudrate, 500000);
  EXPECT_EQ(+r.CAN.RPM.Factor, 5000);
  EXPECT_EQ(+r.CAN.Brake.Delay, 60);
  EXPECT_EQ(r.DSM.WorkingSpeed, 6);
  // The seven fill-outs other than the seat belt's all take 40; the seat belt's depends on vss and
  // the speed unit, as the next test shows.
  for (uint8_t fillOut : {r.DSM.FillOut, r.DSM.FillOutDrow, r.DSM.FillOutDist, r.DSM.FillOutYawn, r.DSM.FillOutPhone,
                          r.DSM.FillOutSmoke, r.DSM.FillOutHeaddown}) {
    EXPECT_EQ(fillOut, 40);
  }
  EXPECT_FALSE(r.DSM.HWSwitchLock);
  EXPECT_STREQ(r.VSTREAM.NIC, "usb0");
  EXPECT_EQ(+r.VSTREAM.PORT, 8080);
  EXPECT_EQ(+r.VSTREAM.PORTR, 8554);
  EXPECT_STREQ(r.VSTREAM.SCOPE_NM, "onvif://www.onvif.org/name/NVT");
  EXPECT_STREQ(r.VSTREAM.SCOPE_LC, "onvif://www.onvif.org/location/country/korea");
  EXPECT_TRUE(r.Miscellaneous.absence_save);
  EXPECT_EQ(r.Miscellaneous.absence_alarm, 0);
  EXPECT_TRUE(r.Miscellaneous.InformationDisplay);
  EXPECT_TRUE(r.Miscellaneous.vclip_osd);
  EXPECT_EQ(r.Miscellaneous.cam_blk_sound, 1);
  EXPECT_STREQ(r.ETH.IP, "10.0.0.18");
  EXPECT_FALSE(r.ETH.FMS);
  // This value is compared with a freshly constructed record's, so an absent ETH group leaves this
  // URI as the constructor sets it.
  EXPECT_STREQ(r.ETH.VODIVO_DATA_URI1, calib_conf().ETH.VODIVO_DATA_URI1);
  const uint8_t zeros[8] = {};
  EXPECT_EQ(std::memcmp(r.dvr_reserved, zeros, sizeof(zeros)), 0);
}

TEST(ConfigJsonTest, AbsentDsmGroupSwitchesTheSeatBeltWarningOn) {
  struct Case {
    bool vss;
    const char* text;
    uint8_t speed;
    uint8_t fillOut;
    uint8_t drowFillOut;
  };
  // Absent DSM with no vss: seat-belt speed 1 and fill-out 10. With vss: 6 and 40. Speed.Type 1
  // changes the fill-outs to 6/25 without vss and 25/25 with it. A DSM value that is a string or
  // an array counts as absent.
  const Case cases[] = {
      {false, "{}", 1, 10, 40},
      {true, "{}", 6, 40, 40},
      {false, R"({"Speed":{"Type":1}})", 1, 6, 25},
      {true, R"({"Speed":{"Type":1}})", 6, 25, 25},
      {false, R"({"DSM":"x"})", 1, 10, 40},
      {false, R"({"DSM":[1,2]})", 1, 10, 40},
  };
  for (const Case& c : cases) {
    const calib_conf r = Parsed(c.text, c.vss);
    EXPECT_EQ(r.DSM.Seatbelt.Enable, 0) << c.text;
    EXPECT_EQ(r.DSM.Seatbelt.WarningSound, 1) << c.text;
    EXPECT_EQ(r.DSM.Seatbelt.Vibration, 1) << c.text;
    EXPECT_EQ(r.DSM.Seatbelt.DriverPos, 1) << c.text;
    EXPECT_EQ(r.DSM.WorkingSpeedSeatbelt, c.speed) << c.text << " vss " << c.vss;
    EXPECT_EQ(r.DSM.FillOutSeatbelt, c.fillOut) << c.text << " vss " << c.vss;
    EXPECT_EQ(r.DSM.FillOutDrow, c.drowFillOut) << c.text;
  }
  // A present DSM group without the Seatbelt object: the keys' missing values.
  const calib_conf present = Parsed(R"({"DSM":{}})");
  EXPECT_EQ(present.DSM.Seatbelt.Vibration, 0);
  EXPECT_EQ(present.DSM.Seatbelt.WarningSound, 0);
  EXPECT_EQ(present.DSM.WorkingSpeedSeatbelt, 10);
}

TEST(ConfigJsonTest, EachGroupAbsentAloneTakesItsAbsentValues) {
  std::mt19937 random(7);
  calib_conf base = RandomRecord(random);
  base.Speed.Type = 0;  // the unit of the fill-out missing values
  // With absence_save true in the text, the absence take-over does not copy Noface_enable into
  // absence_alarm when the full text is parsed, so each field keeps its written value.
  base.Miscellaneous.absence_save = true;
  const std::string text = Made(base);
  const calib_conf full = Parsed(text);
  const calib_conf empty = Parsed("{}");
  const char* groups[] = {"GLOBAL", "CAN",     "Speed",     "DSM",   "DVR", "Miscellaneous", "ETH", "VSTREAM",
                          "ZUNA_LINK", "TELTONIKA_MISCELLANEOUS", "REQ_OPTION", "SD_INFO"};
  for (const char* group : groups) {
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
    // erase returns how many keys it removed. Requiring 1 makes sure every listed group name
    // really appears in the written text.
    ASSERT_EQ(json.erase(group), 1u) << group;
    const std::string without = json.dump();

    calib_conf expected = full;
    // The expected record is the full parse with only this group's fields, found through the field
    // table's group names, copied from the empty-object parse. Any other field that changed would
    // break SameBytes.
    for (const CalibField& field : CalibFields()) {
      if (std::strcmp(field.group, group) != 0) continue;
      std::memcpy(reinterpret_cast<unsigned char*>(&expected) + field.offset,
                  reinterpret_cast<const unsigned char*>(&empty) + field.offset, field.width);
    }
    const calib_conf parsed = Parsed(without);
    EXPECT_TRUE(SameBytes(parsed, expected)) << "without " << group;
  }
}

TEST(ConfigJsonTest, WrongTypesTakeTheMissingValueWithAMessage) {
  struct Case {
    const char* text;
    const char* message;
    // The function widens the field to int64_t, so one table can check fields of different widths,
    // including a string check written as a strcmp result.
    int64_t (*value)(const calib_conf&);
    int64_t expected;
  };
  // Each case has the wrong JSON kind for its key: a bool, float or string for an int, values just
  // outside the 32-bit range on both sides, an int for a bool, a null, and an int for a string.
  // Timezone is read from the DVR group but stored at the record's top level.
  const Case cases[] = {
      {R"({"DSM":{"SoundLevel":true}})", "Is not Value Type Int SoundLevel\n",
       [](const calib_conf& r) -> int64_t { return r.DSM.SoundLevel; }, 4},
      {R"({"DSM":{"WorkingSpeed":4.0}})", "Is not Value Type Int WorkingSpeed\n",
       [](const calib_conf& r) -> int64_t { return r.DSM.WorkingSpeed; }, 6},
      {R"({"DSM":{"WorkingSpeed":"4"}})", "Is not Value Type Int WorkingSpeed\n",
       [](const calib_conf& r) -> int64_t { return r.DSM.WorkingSpeed; }, 6},
      {R"({"CAN":{"Baudrate":2147483648}})", "Is not Value Type Int Baudrate\n",
       [](const calib_conf& r) -> int64_t { return r.CAN.Baudrate; }, 500000},
      {R"({"CAN":{"Baudrate":-2147483649}})", "Is not Value Type Int Baudrate\n",
       [](const calib_conf& r) -> int64_t { return r.CAN.Baudrate; }, 500000},
      {R"({"CAN":{"Left":{"Active":1}}})", "Is not Value Type Bool Active\n",
       [](const calib_conf& r) -> int64_t { return r.CAN.Left.Active; }, 1},
      {R"({"ETH":{"FMSIPORT":null}})", "Is not Value Type Int FMSIPORT\n",
       [](const calib_conf& r) -> int64_t { return r.ETH.FMSIPORT; }, 8888},
      {R"({"DVR":{"Timezone":5}})", "Is not Value Type string Timezone\n",
       [](const calib_conf& r) -> int64_t { return std::strcmp(r.Timezone, "Asia/Seoul"); }, 0},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps one case's messages out of the next case's count.
    LogCapture log;
    const calib_conf r = Parsed(c.text);
    EXPECT_EQ(c.value(r), c.expected) << c.text;
    // Exactly one message is expected, so a key checked twice or a message logged twice fails.
    EXPECT_EQ(log.Count(c.message), 1) << c.text << ": " << log.Text();
  }
}

TEST(ConfigJsonTest, ValuesAreCutToTheirFields) {
  const calib_conf r = Parsed(
      R"({"DVR":{"RecordPreTime":300},"ZUNA_LINK":{"evt_snap":70000},"CAN":{"Baudrate":-1,"Speed":{"Mid":2147483647}},)"
      R"("ETH":{"IP":"0123456789012345678901234567890123456789"},"VSTREAM":{"ASSM":"maker","MODEL":"a\u0000b"},)"
      R"("DSM":{"Headdown":{"Vibration":0}}})");
  // 300 does not fit the byte; it keeps its low 8 bits, 300 - 256 = 44. In the same way, 70000 in
  // a 16-bit field becomes 70000 - 65536 = 4464.
  EXPECT_EQ(r.DVR.RecordPreTime, 44);
  EXPECT_EQ(+r.ZUNA_LINK.evt_snap, static_cast<int16_t>(70000 - 65536));
  EXPECT_EQ(+r.CAN.Baudrate, -1);
  EXPECT_EQ(+r.CAN.Speed.Mid, 2147483647);
  // Forty characters are cut to the field's 31, with the terminator at index 31.
  EXPECT_EQ(std::string(r.ETH.IP), "0123456789012345678901234567890");
  EXPECT_EQ(r.ETH.IP[31], '\0');
  EXPECT_STREQ(r.VSTREAM.ASSM, "");  // written, never read
  // The JSON escape puts a NUL after "a", so the C string ends there.
  EXPECT_STREQ(r.VSTREAM.MODEL, "a");
  EXPECT_EQ(r.DSM.Headdown.Vibration, 0);
}

TEST(ConfigJsonTest, TextsThatAreNotAnObjectLeaveTheRecordUntouched) {
  // None of these is a single complete object: an array, bare words, nothing at all, an unclosed
  // brace, a bare string, an object with trailing text, null and a number.
  for (const char* text : {"[1]", "x", "", "{", "\"DSM\"", "{\"DSM\":{}} trailing", "null", "12"}) {
    calib_conf record;
    // A value no parse would give, so any write to the record shows up in the byte comparison.
    record.DSM.SoundLevel = 77;
    const calib_conf before = record;
    EXPECT_FALSE(ConfigJson::Parse(text, false, &record)) << text;
    EXPECT_TRUE(SameBytes(record, before)) << text;
  }
}

TEST(ConfigJsonTest, AbsenceTakeOver) {
  struct Case {
    const char* text;
    uint8_t alarm;
  };
  // The take-over happens only when the Miscellaneous group is present and absence_save is not
  // true (absent or false): absence_alarm then takes Noface_enable, 3. A true absence_save keeps
  // the text's alarm, or 0 if the alarm is absent, and an absent group gives 0. In every case
  // absence_save ends true.
  const Case cases[] = {
      {R"({"DSM":{"Noface_enable":3},"Miscellaneous":{"absence_alarm":2}})", 3},
      {R"({"DSM":{"Noface_enable":3},"Miscellaneous":{"absence_save":false,"absence_alarm":2}})", 3},
      {R"({"DSM":{"Noface_enable":3},"Miscellaneous":{"absence_save":true,"absence_alarm":2}})", 2},
      {R"({"DSM":{"Noface_enable":3},"Miscellaneous":{"absence_save":true}})", 0},
      {R"({"DSM":{"Noface_enable":3}})", 0},
  };
  for (const Case& c : cases) {
    const calib_conf r = Parsed(c.text);
    EXPECT_TRUE(r.Miscellaneous.absence_save) << c.text;
    EXPECT_EQ(r.Miscellaneous.absence_alarm, c.alarm) << c.text;
  }
}

TEST(ConfigJsonTest, RandomRecordsRoundTripButForTheListedFields) {
  std::mt19937 random(2024);
  for (int round = 0; round < 200; ++round) {
    const calib_conf original = RandomRecord(random);
    // Even rounds use vss and odd rounds do not, so both kinds of text go through the round trip.
    const bool vss = round % 2 == 0;
    const calib_conf back = Parsed(Made(original, false, vss), vss);

    calib_conf expected = original;
    // A text built without reset carries MAGIC with the configured bits set, so those bits come
    // back set even when the random MAGIC lacked them.
    expected.MAGIC |= calib_conf::kConfiguredBits;
    // These bytes are written but never read back (or not written at all), so after parsing they
    // are zero whatever the random record held.
    std::memset(expected.VSTREAM.ASSM, 0, sizeof(expected.VSTREAM.ASSM));
    std::memset(expected.dvr_reserved, 0, sizeof(expected.dvr_reserved));
    std::memset(expected.req_reserved, 0, sizeof(expected.req_reserved));
    for (CanValueSignal* s : {&expected.CAN.Speed, &expected.CAN.RPM}) std::memset(s->reserved, 0, sizeof(s->reserved));
    for (CanBitSignal* s : {&expected.CAN.Left, &expected.CAN.Right, &expected.CAN.Brake, &expected.CAN.SeatBelt}) {
      std::memset(s->reserved, 0, sizeof(s->reserved));
    }
    // The absence take-over of AbsenceTakeOver applies to a random false absence_save as well.
    if (!original.Miscellaneous.absence_save) {
      expected.Miscellaneous.absence_save = true;
      expected.Miscellaneous.absence_alarm = original.DSM.Noface_enable;
    }
    ASSERT_TRUE(SameBytes(back, expected)) << "round " << round;
  }
}

TEST(ConfigJsonTest, ResetTextSwitchesTheSeatBeltOffAndOnVssWritesItsNetwork) {
  calib_conf record;
  record.MAGIC = 0x123;
  std::strcpy(record.ETH.IP, "172.16.0.9");
  record.DSM.Seatbelt.DriverPos = 2;

  // A reset text keeps MAGIC without the configured bits and keeps the record's own IP, but
  // switches the seat belt's Enable, WarningSound and Vibration off; DriverPos 2 is kept.
  const calib_conf plain = Parsed(Made(record, true, false));
  EXPECT_EQ(+plain.MAGIC, 0x123);
  EXPECT_STREQ(plain.ETH.IP, "172.16.0.9");
  EXPECT_FALSE(plain.ETH.FMS);
  EXPECT_EQ(plain.DSM.Seatbelt.Enable, 0);
  EXPECT_EQ(plain.DSM.Seatbelt.WarningSound, 0);
  EXPECT_EQ(plain.DSM.Seatbelt.Vibration, 0);
  EXPECT_EQ(plain.DSM.Seatbelt.DriverPos, 2);

  // With vss, the reset text writes fixed network addresses and turns FMS on instead of keeping
  // the record's IP.
  const calib_conf vss = Parsed(Made(record, true, true), true);
  EXPECT_STREQ(vss.ETH.IP, "192.168.1.5");
  EXPECT_STREQ(vss.ETH.GATEWAY, "192.168.1.1");
  EXPECT_STREQ(vss.ETH.FMSIIP, "192.168.1.99");
  EXPECT_TRUE(vss.ETH.FMS);
  EXPECT_EQ(vss.DSM.Seatbelt.Enable, 0);

  // Without reset: the configured bits, the record's own network values.
  const calib_conf saved = Parsed(Made(record, false, true), true);
  EXPECT_EQ(+saved.MAGIC, 0x123 | calib_conf::kConfiguredBits);
  EXPECT_STREQ(saved.ETH.IP, "172.16.0.9");
  EXPECT_EQ(saved.DSM.Seatbelt.Enable, 1);
  // Make works on its own copy; the record passed in keeps its MAGIC.
  EXPECT_EQ(+record.MAGIC, 0x123);
}

TEST(ConfigJsonTest, BytesThatAreNotUtf8AreReplacedNotThrown) {
  calib_conf record;
  std::strcpy(record.VSTREAM.MODEL, "DSM\xff\xfe");
  std::string text;
  ASSERT_TRUE(ConfigJson::Make(record, false, false, text));
  // Each of the two invalid bytes becomes one three-byte replacement sequence. nlohmann's dump,
  // set to its default strict handling, would throw on them instead.
  EXPECT_NE(text.find("\"MODEL\":\"DSM\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
  EXPECT_STREQ(Parsed(text).VSTREAM.MODEL, "DSM\xef\xbf\xbd\xef\xbf\xbd");
  // UTF-8 passes through unchanged.
  std::strcpy(record.VSTREAM.MODEL, "D\xc3\xa9");
  ASSERT_TRUE(ConfigJson::Make(record, false, false, text));
  EXPECT_STREQ(Parsed(text).VSTREAM.MODEL, "D\xc3\xa9");
}

TEST(ConfigJsonTest, ShortTextLeavesOutMissingValuesAndReadsBackTheSame) {
  std::mt19937 random(99);
  for (int round = 0; round < 50; ++round) {
    // Round 0 uses the default record, whose values are mostly missing values, so the short text
    // is at its smallest there.
    calib_conf record = round == 0 ? calib_conf() : RandomRecord(random);
    const bool vss = round % 3 == 0;
    std::string shorter;
    ASSERT_TRUE(ConfigJson::MakeShort(record, false, vss, shorter));
    // Strictly shorter, so at least one missing value must be left out for every record, random
    // ones included.
    EXPECT_LT(shorter.size(), Made(record, false, vss).size());
    // Parsing the short and the full text must give the same bytes: whatever is left out has to
    // come back as the same missing value on reading.
    EXPECT_TRUE(SameBytes(Parsed(shorter, vss), Parsed(Made(record, false, vss), vss))) << shorter;
  }
  std::string shorter;
  ASSERT_TRUE(ConfigJson::MakeShort(Parsed("{}"), false, false, shorter));
  EXPECT_EQ(shorter.find("\"Baudrate\""), std::string::npos);
  // Emptied nested objects stay as {} instead of being dropped, and CAN's Speed object still comes
  // first, followed by other keys.
  EXPECT_NE(shorter.find("\"CAN\":{\"Speed\":{},"), std::string::npos) << shorter;
}

}  // namespace
