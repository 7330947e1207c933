// The profile's keys as the field table names them, read from plain INI
// texts (no decryption): the table's keys are exactly the profile's, and
// every one of them lands in its field.
#include <gtest/gtest.h>
#include <minIni.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "main/kora/config/calib_conf_fields.h"
#include "main/kora/config/vehicle_profile.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

namespace {

using Key = std::pair<std::string, std::string>;

// Goes through unsigned char so tolower stays defined for bytes above 0x7F; sections and keys are
// compared without case.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string FullProfile() { return TestPaths::Source("tests/main/kora/config/profile/full_profile.ini"); }

// Callback for ini_browse: it stores each section and key pair of the file in lower case and drops
// the value; returning 1 keeps the browse going to the end.
int Collect(const char* section, const char* key, const char*, void* keys) {
  static_cast<std::set<Key>*>(keys)->insert({Lower(section), Lower(key)});
  return 1;
}

// Compares one field of two records through the table's accessors, text fields as strings and all
// other kinds as numbers.
bool SameValue(const calib_conf& a, const calib_conf& b, const CalibField& field) {
  if (field.kind == CalibKind::Text) return CalibFields::Text(a, field) == CalibFields::Text(b, field);
  return CalibFields::Number(a, field) == CalibFields::Number(b, field);
}

TEST(VehicleProfileIniTest, TableKeysAreExactlyTheProfilesInSectionOrder) {
  std::set<Key> file;
  ASSERT_NE(ini_browse(Collect, &file, FullProfile().c_str()), 0);
  std::set<Key> table;
  std::vector<std::string> sections;
  // Fields with no INI section have no profile key and are skipped. A failed insert means two
  // fields share a key. Only a change of section adds a name, so a section split over two runs in
  // the table shows up twice and fails the order check.
  for (const CalibField& field : CalibFields()) {
    if (field.ini.section == nullptr) continue;
    EXPECT_TRUE(table.insert({Lower(field.ini.section), Lower(field.ini.key)}).second) << field.ini.key;
    if (sections.empty() || sections.back() != field.ini.section) sections.push_back(field.ini.section);
  }
  // Set equality needs both sides: every file key has a field, and every keyed field is in the
  // file.
  EXPECT_EQ(table, file);
  const std::vector<std::string> order = {"Vehicle", "Speed", "DSM", "DVR", "miscellaneous",
                                          "ETH", "VSTREAM", "ZUNA_LINK", "TELTONIKA_MISCELLANEOUS"};
  EXPECT_EQ(sections, order);
}

TEST(VehicleProfileIniTest, EveryKeyLandsInItsField) {
  TestRoot root;
  root.WriteFile("/.board/empty.ini", "");
  calib_conf defaults;
  // An empty file sets every keyed field to its default, which gives the baseline for the
  // comparison below.
  VehicleProfile::ReadIni(root.Path("/.board/empty.ini"), true, &defaults);
  calib_conf full;
  VehicleProfile::ReadIni(FullProfile(), true, &full);
  // The fixture gives every key a value other than its default.
  for (const CalibField& field : CalibFields()) {
    if (field.ini.section == nullptr) continue;
    EXPECT_FALSE(SameValue(defaults, full, field)) << field.ini.section << " " << field.ini.key;
  }
  // Unary plus passes a promoted copy of the member instead of binding a reference to it.
  EXPECT_EQ(+full.CAN.Baudrate, 250000);
  EXPECT_EQ(+full.CAN.Speed.Factor, 4096);
  EXPECT_EQ(+full.CAN.can_tx_id2, 1701);
  EXPECT_EQ(full.Speed.Type, 1);
  EXPECT_EQ(+full.DSM.CalibrationRange, 120000);
  EXPECT_EQ(full.DSM.Seatbelt.DriverPos, 2);
  EXPECT_EQ(full.DSM.FillOutSeatbelt, 37);
  EXPECT_EQ(+full.DSM.seatbelt_vibration_off, 111);
  EXPECT_STREQ(full.Timezone, "Europe/Berlin");
  EXPECT_EQ(full.Miscellaneous.drow_vibration, 2);
  EXPECT_EQ(+full.Miscellaneous.drow_vibration_on, 202);
  EXPECT_EQ(full.Miscellaneous.absence_alarm_sound, 2);
  EXPECT_EQ(full.Miscellaneous.absence_save, 0);
  EXPECT_STREQ(full.ETH.FTPPW, "ftp-secret");
  EXPECT_STREQ(full.VSTREAM.SCOPE_PF, "onvif://scope/profile");
  EXPECT_STREQ(full.VSTREAM.SCOPE_NM, "onvif://scope/name");
  EXPECT_EQ(+full.ZUNA_LINK.evt_snap, -3);
  EXPECT_EQ(full.TELTONIKA_MISCELLANEOUS.save_smoke_evt_info, 1);

  // Without a speed sensor the seat-belt fill-out is not read.
  calib_conf plain;
  // With vss false, the reader ignores the fixture's seat-belt fill-out, and the record holds 6
  // and 31 instead.
  VehicleProfile::ReadIni(FullProfile(), false, &plain);
  EXPECT_EQ(plain.DSM.FillOutSeatbelt, 6);
  EXPECT_EQ(plain.DSM.FillOutDrow, 31);
}

TEST(VehicleProfileIniTest, OnlyTextsWithAProfileSectionCount) {
  TestRoot root;
  const std::pair<const char*, bool> cases[] = {
      {"[DSM]\nworking_speed=3\n", true},  {"[dsm]\n", true},        {"[ZUNA_LINK]\n", true},
      {"working_speed=3\n", false},         {"[Other]\nx=1\n", false}, {"", false},
      {"\x5a\x13\x80garbage\n", false},
  };
  // Section names match without case, and a section header with no keys is enough. Keys outside
  // any section, unknown sections, empty text and binary bytes do not count.
  for (const auto& c : cases) {
    root.WriteFile("/.board/p.ini", c.first);
    EXPECT_EQ(VehicleProfile::HasProfileSection(root.Path("/.board/p.ini")), c.second) << c.first;
  }
}

}  // namespace
