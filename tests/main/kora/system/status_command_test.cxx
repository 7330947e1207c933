// StatusCommand against the simulated executor: exit statuses of commands,
// lists and pipelines, output beyond the runner's line limit, refusals; the
// status line as ShellExitStatus reads it.
#include "main/kora/system/status_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/kora/system/shell_exit_status.h"
#include "tests/support/executor_process.h"
#include "tests/support/test_root.h"

namespace {

using Lines = std::vector<std::string>;

// SetUp asserts both the private namespaces and a started executor, so a test stops before running
// any command if either one fails.
class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
  }

  TestRoot root;
  ExecutorProcess executor{root};
};

TEST_F(StatusCommandTest, TellsHowTheCommandEnded) {
  const struct {
    const char* command;
    int status;
    Lines lines;
  } cases[] = {
      {"true", 0, {}},
      {"exit 3", 3, {}},
      {"echo out; echo err >&2; false", 1, {"out", "err"}},
      {"echo x | grep y", 1, {}},  // a pipeline's status is its last command's
      {"echo exit:0; exit 4", 4, {"exit:0"}},
      {"echo 'no line end' | tr -d '\\n'; exit 0", 0, {"no line end"}},
  };
  // Stdout and stderr lines are kept together in order; a printed "exit:0" is just an output line,
  // and the status still comes from the real exit.
  for (const auto& c : cases) {
    const StatusCommand::Result result = StatusCommand::Run(c.command);
    EXPECT_TRUE(result.ran) << c.command;
    EXPECT_EQ(result.status, c.status) << c.command;
    EXPECT_EQ(result.ok(), c.status == 0) << c.command;
    EXPECT_EQ(result.lines, c.lines) << c.command;
  }
}

TEST_F(StatusCommandTest, KeepsTheStatusBeyondTheRunnersLineLimit) {
  const StatusCommand::Result result = StatusCommand::Run("seq 1 400; exit 5");
  EXPECT_EQ(result.status, 5);
  // Only the last kMaxOutputLines lines are kept; with a limit of 100 the first kept line would be
  // "301", so the status on the final line is not lost.
  ASSERT_EQ(result.lines.size(), static_cast<size_t>(StatusCommand::kMaxOutputLines));
  EXPECT_EQ(result.lines.front(), std::to_string(400 - StatusCommand::kMaxOutputLines + 1));
  EXPECT_EQ(result.lines.back(), "400");
}

TEST_F(StatusCommandTest, ARefusedCommandHasNoStatus) {
  const StatusCommand::Result result = StatusCommand::Run("cat /etc/passwd");
  // A refused command reports -1, which ok() treats as failure.
  EXPECT_EQ(result.status, -1);
  EXPECT_FALSE(result.ok());
}

TEST(ShellExitStatusTest, ReadsOnlyAPlainStatus) {
  const struct {
    const char* line;
    bool statusLine;
    int code;
  } cases[] = {
      {"exit:0", true, 0},     {"exit:12", true, 12},   {"exit:255", true, 255}, {"exit:", true, -1},
      {"exit:x", true, -1},    {"exit:1x", true, -1},   {"exit:-1", true, -1},   {"exit:256", true, -1},
      {"Exit:0", false, -1},   {"", false, -1},         {"output exit:0", false, -1},
  };
  // A line that starts with exactly "exit:" counts as a status line even when its number is
  // invalid (empty, signed, above 255, trailing text); in that case code stays -1.
  for (const auto& c : cases) {
    int code = -1;
    EXPECT_EQ(ShellExitStatus::Read(c.line, &code), c.statusLine) << c.line;
    EXPECT_EQ(code, c.code) << c.line;
  }
  // A null line with a null output pointer gives false without touching either.
  EXPECT_FALSE(ShellExitStatus::Read(nullptr, nullptr));
}

}  // namespace
