// The time zone link, setting the clock (through the simulated executor's
// date, which records the board's clock offset) and finding and stopping
// processes by name (the latter in the test's own PID namespace, with the
// simulated executor sending the kill commands).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/clock.h"
#include "main/kora/base/singleton.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/tools.h"
#include "platform/host_effects.h"
#include "platform/platform_clock.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SetTimezoneTest : public ::testing::Test {
 protected:
  // readlink does not terminate its result, so one byte is held back; a failure or a path that is
  // not a link gives an empty string.
  std::string Link() const {
    char target[256] = {};
    const ssize_t length = readlink(root.Path("/tmp/localtime").c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
  }

  // What the host's date prints for the board's zone.
  std::string ZoneAbbreviation() const {
    // "TZ=:" followed by a file path makes date read that zone file; the quotes keep the path a
    // single word.
    const std::string command = "TZ=:'" + root.Path("/tmp/localtime") + "' date +%Z";
    FILE* pipe = popen(command.c_str(), "r");
    char line[64] = {};
    if (pipe == nullptr) return std::string();
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    std::string text = read ? line : "";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  TestRoot root;
};

TEST_F(SetTimezoneTest, LinksTheZoneFile) {
  StdoutCapture console;
  SetTimezone("Europe/Berlin");
  EXPECT_EQ(Link(), "/usr/share/zoneinfo/Europe/Berlin");
  const std::string zone = ZoneAbbreviation();
  // Which abbreviation appears depends on whether daylight time is in force on the day the test
  // runs.
  EXPECT_TRUE(zone == "CET" || zone == "CEST") << zone;
  EXPECT_NE(console.Text().find("Set Time zone Europe/Berlin\n"), std::string::npos);
}

TEST_F(SetTimezoneTest, ReplacesWhateverWasThere) {
  SetTimezone("Asia/Tokyo");
  SetTimezone("America/New_York");  // twice: the old link goes
  EXPECT_EQ(Link(), "/usr/share/zoneinfo/America/New_York");

  unlink(root.Path("/tmp/localtime").c_str());
  ASSERT_EQ(symlink("/nonexistent/zone", root.Path("/tmp/localtime").c_str()), 0);  // dangling
  SetTimezone("Etc/GMT+3");
  EXPECT_EQ(Link(), "/usr/share/zoneinfo/Etc/GMT+3");
  // In the POSIX-style Etc zones the sign is inverted, so GMT+3 is three hours behind UTC and
  // prints "-03".
  EXPECT_EQ(ZoneAbbreviation(), "-03");

  unlink(root.Path("/tmp/localtime").c_str());
  root.WriteFile("/tmp/localtime", "a plain file");
  SetTimezone("UTC");
  EXPECT_EQ(Link(), "/usr/share/zoneinfo/UTC");
}

TEST_F(SetTimezoneTest, RefusesNamesThatAreNotZonesAndKeepsTheLink) {
  SetTimezone("Europe/Berlin");
  // Each bad name must leave the earlier link in place and log an error tagged with the source
  // file and function.
  for (const char* bad : {"../../etc/passwd", "/etc/passwd", "Europe//Berlin", "Europe/", "Europe/Berlin x",
                          "Europe/Berlin;reboot", "America/Argentina/ComodRivadavia/X"}) {
    LogCapture log;
    SetTimezone(bad);
    EXPECT_EQ(Link(), "/usr/share/zoneinfo/Europe/Berlin") << bad;
    EXPECT_TRUE(log.Contains("tools.cxx:SetTimezone:")) << bad;
    EXPECT_TRUE(log.Contains(": error: ")) << bad;
  }
}

TEST_F(SetTimezoneTest, TakesTheZoneFromTheSettings) {
  // SetTimezone with no argument takes the zone from the Timezone field of the calibration
  // settings.
  calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  CopyText(conf->Timezone, "Asia/Tokyo");
  SetTimezone();
  EXPECT_EQ(Link(), "/usr/share/zoneinfo/Asia/Tokyo");
  EXPECT_EQ(ZoneAbbreviation(), "JST");
  // A full field without its terminator is read to its end, no further.
  std::memset(conf->Timezone, 'A', sizeof(conf->Timezone));
  LogCapture log;
  SetTimezone();
  EXPECT_TRUE(log.Contains("tools.cxx:SetTimezone:"));  // 32 characters: too long for a zone
  EXPECT_EQ(Link(), "/usr/share/zoneinfo/Asia/Tokyo");
  // The singleton is destroyed so that the edited field does not carry over into later tests.
  ConfigManager::Destroy();
}

TEST_F(SetTimezoneTest, EmptyZoneLinksTheZoneFolderAsBefore) {
  SetTimezone("");
  // An empty name is appended as is, so the link points at the zone folder with its trailing
  // slash.
  EXPECT_EQ(Link(), "/usr/share/zoneinfo/");
}

TEST_F(SetTimezoneTest, FileSystemErrorsAreLogged) {
  unlink(root.Path("/tmp/localtime").c_str());
  // A non-empty directory where the link belongs cannot be removed, so the error is logged and the
  // console confirmation is never printed.
  std::filesystem::create_directories(root.Path("/tmp/localtime/not-empty"));
  LogCapture log;
  StdoutCapture console;
  SetTimezone("UTC");
  EXPECT_TRUE(log.Contains("tools.cxx:SetTimezone:"));
  EXPECT_EQ(console.Text().find("Set Time zone"), std::string::npos);
}

// Fields are stored without normalizing, so impossible values such as month 13 reach
// SetClockFromUtc unchanged; for example, (2024, 2, 29) gives tm_year 124 and tm_mon 1.
std::tm Calendar(int year, int month, int day, int hour, int minute, int second) {
  std::tm value = {};
  value.tm_year = year - 1900;
  value.tm_mon = month - 1;
  value.tm_mday = day;
  value.tm_hour = hour;
  value.tm_min = minute;
  value.tm_sec = second;
  return value;
}

// The number of executor log lines that are exactly `line`.
int LogLines(const std::string& log, const std::string& line) {
  // Each '\n'-separated line counts only if it equals `line` in full, because compare needs equal
  // lengths too; a last line without a newline is still checked. For example, "a\nb\na" with "a"
  // gives 2.
  int count = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    if (log.compare(start, end - start, line) == 0) ++count;
    start = end + 1;
  }
  return count;
}

class SetClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }
  // One test initialises SharedManager, so it is destroyed after every test to keep the state of
  // one test out of the next.
  void TearDown() override { Singleton<SharedManager>::Destroy(); }

  // The board's recorded offset in seconds, or none.
  std::optional<long long> Offset() const {
    // std::stoll throws if the recorded file is not a number, which fails the test.
    if (!root.Exists(HostEffects::kClockOffsetPath)) return std::nullopt;
    return std::stoll(root.ReadFile(HostEffects::kClockOffsetPath));
  }
  // timegm reads the fields as UTC and may normalize them in place, so it works on a copy.
  static long long Seconds(const std::tm& utc) {
    std::tm copy = utc;
    return static_cast<long long>(timegm(&copy));
  }

  TestRoot root;
  ExecutorProcess executor{root};
};

TEST_F(SetClockTest, SetsTheClockAndTheRealTimeClockOrRefusesWhatIsNoTime) {
  struct Case {
    const char* name;
    std::tm utc;
    const char* rtc;
    bool offsetBlocked;  // a folder where the offset is recorded: date fails
    bool result;
    const char* dateLine;  // null: date not run
  };
  // Valid times show up as exactly one date command in "YYYY.MM.DD-hh:mm:ss" form; refused ones
  // run nothing at all.
  const Case cases[] = {
      {"leap day", Calendar(2024, 2, 29, 12, 0, 0), "hwclock -wu", false, true, "tool date -u 2024.02.29-12:00:00"},
      {"other rtc command", Calendar(2031, 12, 31, 23, 59, 59), "hwclock --systohc -u", false, true,
       "tool date -u 2031.12.31-23:59:59"},
      {"no rtc command", Calendar(2027, 7, 1, 8, 30, 5), nullptr, false, true, "tool date -u 2027.07.01-08:30:05"},
      {"29 February 2023", Calendar(2023, 2, 29, 12, 0, 0), "hwclock -wu", false, false, nullptr},
      {"month 13", Calendar(2024, 13, 1, 0, 0, 0), "hwclock -wu", false, false, nullptr},
      {"hour 25", Calendar(2024, 3, 1, 25, 0, 0), "hwclock -wu", false, false, nullptr},
      {"minute 60", Calendar(2024, 3, 1, 10, 60, 0), "hwclock -wu", false, false, nullptr},
      {"day 0", Calendar(2024, 3, 0, 10, 0, 0), "hwclock -wu", false, false, nullptr},
      {"five-digit year", Calendar(12024, 3, 1, 10, 0, 0), "hwclock -wu", false, false, nullptr},
      {"date fails", Calendar(2025, 5, 5, 5, 5, 5), "hwclock -wu", true, false, "tool date -u 2025.05.05-05:05:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset record is cleared before each case so that an earlier case's record cannot
    // satisfy this one's checks.
    std::filesystem::remove_all(root.Path(HostEffects::kClockOffsetPath));
    if (c.offsetBlocked) std::filesystem::create_directories(root.Path(HostEffects::kClockOffsetPath));
    // Only the part of the executor log written during this case is compared.
    const size_t logStart = executor.Log().size();
    LogCapture log;
    const long long before = static_cast<long long>(std::time(nullptr));
    EXPECT_EQ(SetClockFromUtc(c.utc, c.rtc), c.result);
    const long long after = static_cast<long long>(std::time(nullptr));
    const std::string ran = executor.Log().substr(logStart);
    if (c.dateLine == nullptr) {
      EXPECT_EQ(ran, "");
      EXPECT_TRUE(log.Contains("error: no time to set"));
      EXPECT_FALSE(Offset().has_value());
      continue;
    }
    EXPECT_EQ(LogLines(ran, c.dateLine), 1) << ran;
    if (c.rtc != nullptr) {
      EXPECT_EQ(LogLines(ran, std::string("tool ") + c.rtc), 1) << ran;
    } else {
      EXPECT_EQ(ran.find("tool hwclock"), std::string::npos) << ran;
    }
    if (c.offsetBlocked) continue;
    // The offset that made the board read that time while date ran.
    ASSERT_TRUE(Offset().has_value());
    // The offset is the target time minus the host time when date ran, which lies between `before`
    // and `after`; one second of slack covers truncation. Target 1000, before 400 and after 401
    // allow 598 to 601.
    EXPECT_GE(*Offset(), Seconds(c.utc) - after - 1);
    EXPECT_LE(*Offset(), Seconds(c.utc) - before + 1);
  }
}

TEST_F(SetClockTest, OnTheSerialPathTheSendersTimerIsRebased) {
  // SetClockFromUtc reads the board's shared data, so the manager must be initialised first.
  ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  for (const bool canPath : {false, true}) {
    SCOPED_TRACE(canPath ? "CAN path" : "serial path");
    SharedManager::Board()->MicomRenew = canPath;
    RecordingNeighbours neighbours;
    EXPECT_TRUE(SetClockFromUtc(Calendar(2024, 2, 29, 12, 0, 0)));
    // The sender's timer is cancelled exactly once on the serial path and never on the CAN path.
    EXPECT_EQ(neighbours.Count("SerialMicomTx::CancelTimer"), canPath ? 0u : 1u);
    // A refused time touches nothing.
    neighbours.Take();
    EXPECT_FALSE(SetClockFromUtc(Calendar(2024, 2, 30, 12, 0, 0)));
    EXPECT_TRUE(neighbours.Take().empty());
  }
}

TEST_F(SetClockTest, TheBoardsClockCarriesTheTimeSet) {
  setenv("TZ", "UTC0", 1);
  tzset();
  PlatformClock::UseBoardClock();
  // A recording's name for a time, in the local zone.
  auto recordingName = [](time_t when) {
    std::tm local = {};
    localtime_r(&when, &local);
    char name[64];
    std::snprintf(name, sizeof(name), "%04d%02d%02d_%02d%02d%02d_DRO.mp4", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(name);
  };
  auto deviceName = [&] { return recordingName(std::chrono::system_clock::to_time_t(Clock::System().WallNow())); };
  ASSERT_TRUE(SetClockFromUtc(Calendar(2024, 2, 29, 12, 0, 0)));
  ASSERT_TRUE(Offset().has_value());
  const long long offset = *Offset();
  // The device's clock takes the recorded offset (it looks once a second):
  // its names carry the time set, and go on from it.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string name = deviceName();
    const time_t board = static_cast<time_t>(std::time(nullptr) + offset);
    // Either the board's current second or the one before is accepted, because the clock can tick
    // between the two reads.
    return name == recordingName(board) || name == recordingName(board - 1);
  })) << deviceName();
  // The date and hour prefix holds as long as less than an hour has passed since the clock was
  // set.
  EXPECT_EQ(deviceName().substr(0, 11), "20240229_12");
  // The stand-ins stamp with it too; the host's own clock never moved.
  const long long board = static_cast<long long>(std::chrono::system_clock::to_time_t(Clock::System().WallNow()));
  EXPECT_NEAR(static_cast<double>(PlatformClock::WallNow().tv_sec), static_cast<double>(board), 2.0);
  EXPECT_NEAR(static_cast<double>(board - std::time(nullptr)), static_cast<double>(offset), 2.0);
  // The wall clock source and TZ are put back for the tests that follow.
  Clock::UseSystemWall(nullptr);
  unsetenv("TZ");
  tzset();
}

// Processes of the test's own PID namespace.
class ProcessByNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }
  void TearDown() override {
    // Every spawned child is killed and reaped, including ones a test already ended, so no zombies
    // or stray sleeps are left behind.
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A copy of sleep under `name`, started with SIGTERM ignored or not.
  pid_t StartSleepAs(const std::string& name, bool ignoreTerm) {
    const std::string program = root.Path("/tmp/" + name);
    // The copy's program path carries the unique name that the lookup searches for.
    std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
    chmod(program.c_str(), 0755);
    return Spawn({program, "30"}, ignoreTerm);
  }

  pid_t Spawn(std::vector<std::string> argv, bool ignoreTerm) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // An ignored signal stays ignored across execv, so the sleep itself keeps ignoring SIGTERM;
      // _exit avoids running the test's exit handlers in a child whose exec failed.
      signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
      execv(args[0], args.data());
      _exit(127);
    }
    children.push_back(pid);
    // Until exec, the child still carries the test's own argv[0].
    for (int i = 0; i < 500 && DC_GetPidByName(DeviceString(argv[0].c_str())) != pid; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    return pid;
  }

  TestRoot root;
  ExecutorProcess executor{root};
  std::vector<pid_t> children;
};

TEST_F(ProcessByNameTest, FindsByProgramPathOnly) {
  const pid_t pid = StartSleepAs("uniq_abc", false);
  EXPECT_EQ(DC_GetPidByName("uniq_abc"), pid);
  EXPECT_EQ(DC_GetPidByName("q_ab"), pid);  // a part of the name will do
  Spawn({"/bin/sh", "-c", "sleep 30; :", "uniq_def"}, false);
  // Here the program path is /bin/sh, so a name that appears only among the arguments is not
  // found.
  EXPECT_EQ(DC_GetPidByName("uniq_def"), -1);  // only in the arguments
  EXPECT_EQ(DC_GetPidByName("no-such-program"), -1);
  // An empty name matches nothing, not every process.
  EXPECT_EQ(DC_GetPidByName(""), -1);
}

// The checks between the kill requests are paced by a driven clock: the
// time they took is counted in the function's own waits, whatever the load.
TEST_F(ProcessByNameTest, KillByNameEndsACooperativeProcess) {
  const pid_t pid = StartSleepAs("uniq_coop", false);
  FakeClock clock;
  const auto start = clock.SteadyNow();
  // The cooperative process ends within a second of driven time and is counted as one.
  EXPECT_EQ(DC_KillByName("uniq_coop", clock), 1);
  EXPECT_LT(clock.SteadyNow() - start, seconds(1));
  int status = 0;
  // The test is the parent, so waitpid shows the child ended by SIGTERM itself.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The kill request goes through the executor, whose log records it with the target pid.
  EXPECT_NE(executor.Log().find("text=kill -15 " + std::to_string(pid)), std::string::npos);
}

TEST_F(ProcessByNameTest, KillByNameGivesUpOnAProcessIgnoringTerm) {
  const pid_t pid = StartSleepAs("uniq_stubborn", true);
  LogCapture log;
  FakeClock clock;
  const auto start = clock.SteadyNow();
  EXPECT_EQ(DC_KillByName("uniq_stubborn", clock), 0);
  // Twenty checks 50 ms apart.
  EXPECT_EQ(clock.SteadyNow() - start, milliseconds(1000));
  EXPECT_EQ(kill(pid, 0), 0);  // still there
  const std::string request = "text=kill -15 " + std::to_string(pid);
  int sent = 0;
  const std::string text = executor.Log();
  // The search resumes one past each match, so every copy of the request in the whole log is
  // counted once.
  for (size_t at = text.find(request); at != std::string::npos; at = text.find(request, at + 1)) ++sent;
  EXPECT_EQ(sent, 21);
  // The log line names both the program and the kill command it sent.
  EXPECT_TRUE(log.Contains("uniq_stubborn: kill -15 " + std::to_string(pid)));
}

TEST_F(ProcessByNameTest, KillByNameWithoutAMatchDoesNothing) {
  // This overload uses the default clock; with no match it returns 0 and no kill request reaches
  // the executor.
  EXPECT_EQ(DC_KillByName("no-such-program"), 0);
  EXPECT_EQ(executor.Log().find("kill -15"), std::string::npos);
}

}  // namespace
