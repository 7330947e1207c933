// Settings assignments of the simulated board's scenarios.
#include "sim/settings/setting_assignment.h"

#include <gtest/gtest.h>

#include <string>


namespace {

// One row of the table: the text fed to Parse; the value that both Format of the applied record
// and Value() must give back; and, when value is null, a piece that the error Parse wrote must
// contain.
struct AssignmentCase {
  const char* text;
  const char* value;  // as the record keeps it, or nullptr: refused
  const char* reason;  // part of the refusal
};

class SettingAssignmentTest : public ::testing::TestWithParam<AssignmentCase> {};

// An accepted text is applied to a default record and formatted back, and Value() must agree with
// it, so spellings like "true" or "0x4" come back in the record's form, "1" and "4".
TEST_P(SettingAssignmentTest, ParsesOrRefuses) {
  const AssignmentCase c = GetParam();
  std::string error;
  const auto assignment = SettingAssignment::Parse(c.text, &error);
  // Only a substring of the error is matched, so a row's reason such as "outside" holds whatever
  // range the message goes on to name.
  if (c.value == nullptr) {
    ASSERT_FALSE(assignment.has_value()) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(assignment.has_value()) << error;
  calib_conf record;
  assignment->Apply(&record);
  EXPECT_EQ(SettingAssignment::Format(record, assignment->field()), c.value);
  EXPECT_EQ(assignment->Value(), c.value);
}


// The accepted rows include an empty IP text. The refused rows show that a leading space or a
// 23-digit number counts as not a number rather than being trimmed or clamped, and that empty,
// doubled or extra key parts find no setting.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingAssignmentTest,
    ::testing::Values(
        AssignmentCase{"DSM.TestMode=1", "1", nullptr}, AssignmentCase{"DSM.TestMode=true", "1", nullptr},
        AssignmentCase{"DSM.TestMode=false", "0", nullptr},
        AssignmentCase{"DSM.Drowsiness.Enable=0", "0", nullptr},
        AssignmentCase{"Miscellaneous.absence_alarm=0x4", "4", nullptr},
        AssignmentCase{"Miscellaneous.absence_alarm=255", "255", nullptr},
        AssignmentCase{"ETH.IP=10.1.2.3", "10.1.2.3", nullptr},
        AssignmentCase{"ETH.IP=", "", nullptr},
        // Refused: what the field cannot hold is never cut or wrapped.
        AssignmentCase{"DSM.TestMode=2", nullptr, "outside 0..1"},
        AssignmentCase{"Miscellaneous.absence_alarm=256", nullptr, "outside 0..255"},
        AssignmentCase{"Miscellaneous.absence_alarm=-1", nullptr, "outside"},
        AssignmentCase{"Miscellaneous.absence_alarm=4x", nullptr, "not a number"},
        AssignmentCase{"Miscellaneous.absence_alarm= 4", nullptr, "not a number"},
        AssignmentCase{"Miscellaneous.absence_alarm=99999999999999999999999", nullptr, "not a number"},
        AssignmentCase{"DSM.TestMode", nullptr, "not KEY=VALUE"},
        AssignmentCase{"DSM.NoSuchKey=1", nullptr, "no setting"},
        AssignmentCase{"DSM..TestMode=1", nullptr, "no setting"},
        AssignmentCase{"TestMode=1", nullptr, "no setting"},
        AssignmentCase{"DSM.Drowsiness.Enable.More=1", nullptr, "no setting"},
        AssignmentCase{"=1", nullptr, "no setting"}));

// The field's width counts the text's terminating character: width - 1 characters are taken, one
// more is refused with "text longer than", and a 600-character value is refused as well.
TEST(SettingAssignmentLimits, TextMustLeaveRoomForItsEnd) {
  const CalibField* ip = SettingAssignment::FindKey("ETH.IP");
  ASSERT_NE(ip, nullptr);
  const std::string fits(ip->width - 1, '7');
  std::string error;
  EXPECT_TRUE(SettingAssignment::Parse("ETH.IP=" + fits, &error).has_value()) << error;
  EXPECT_FALSE(SettingAssignment::Parse("ETH.IP=" + fits + "7", &error).has_value());
  EXPECT_NE(error.find("text longer than"), std::string::npos) << error;
  EXPECT_FALSE(SettingAssignment::Parse("ETH.IP=" + std::string(600, 'x'), &error).has_value());
}

}  // namespace
