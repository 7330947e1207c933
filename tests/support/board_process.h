// A program run for a test, by default inside fresh PID, IPC, mount and
// network namespaces (sim/board/enter-namespaces) with the test's root as
// KORA7_ROOT. Standard output and error go to one file that the test reads.
// The destructor kills whatever still runs: leaving the namespaces ends
// every process in them. The program also dies with the test whatever ends
// the test (a time-out's SIGKILL included).
#ifndef TESTS_SUPPORT_BOARD_PROCESS_H_
#define TESTS_SUPPORT_BOARD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wait_bound.h"

class TestRoot;

class BoardProcess {
 public:
  explicit BoardProcess(const TestRoot& root, bool namespaces = true);
  ~BoardProcess();

  BoardProcess(const BoardProcess&) = delete;
  BoardProcess& operator=(const BoardProcess&) = delete;

  // Sets (or overrides an inherited) environment variable of the program.
  void SetEnv(const std::string& name, const std::string& value) { mEnv[name] = value; }
  // Starts argv[0] (a path) with the rest as arguments; again once the
  // earlier program ended (its output file starts over). False when the
  // process cannot be started or still runs.
  bool Start(const std::vector<std::string>& argv);

  // `argv` preceded by the board's command executor, started in the same
  // namespaces as the board's launcher does, so the program's shell
  // commands are answered (its console goes to <root>/.board/executor.out).
  static std::vector<std::string> WithExecutor(const TestRoot& root, const std::vector<std::string>& argv);

  // Sends the program's sound to SDL's disk driver, into
  // <root>/.board/audio.raw (no sound card on the test machine).
  void UseDiskAudio();
  // Starts the root's device program (/kora7/bin/kora7) with the command
  // executor and disk audio, as the start-up tests run it.
  bool StartDevice();
  // Starts the board's own launcher (sim/board/run-board): its peers, its
  // system bus, then kora7. The board powers itself off after a bound
  // longer than any test's waits (KORA7_BOARD_DURATION, unless set): the
  // test ends it sooner.
  bool StartBoard();

  // Waits at most `bound` for the end; the exit status (128 + n for a death
  // by signal n), or nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds bound = WaitBound());
  // Waits at most `bound` until the output holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound = WaitBound()) const;
  // Waits until the output holds `text` for as long as the program makes
  // progress: `bound` counts from the output's last growth, so a board that
  // a loaded machine slows down is followed step by step, and one that
  // stands still for `bound` (or ends) without printing `text` fails. For a
  // start-up whose many steps together can take longer than one bound.
  bool WaitForOutputWhileItGrows(const std::string& text, std::chrono::milliseconds bound = WaitBound());
  // Waits for the end for as long as the program makes progress (`bound`
  // counts from the output's last growth, as above); the exit status, or
  // nothing when it stood still for `bound`. For a board that plays a
  // scenario of its own length after a start-up a loaded machine slows.
  std::optional<int> WaitWhileItGrows(std::chrono::milliseconds bound = WaitBound());
  // Sends a signal to the program itself (not to the namespace's process 1).
  bool Signal(int signal);
  // Ends everything at once.
  void Kill();

  bool running() const { return mPid > 0 && !mStatus.has_value(); }
  // Everything the program printed so far. Only what it appended since the
  // last call is read: tests follow a board's output every 20 ms while it
  // runs.
  std::string Output() const;
  const std::string& outputPath() const { return mOutputPath; }
  // The program's process id as the host sees it (0 while unknown).
  pid_t ProgramPid() const;

 private:
  bool Reap(bool block);
  // Follows the output while it grows until `reached(output)` holds (true)
  // or the program ends or stands still for `bound` (false).
  bool FollowWhileItGrows(const std::function<bool(const std::string&)>& reached, std::chrono::milliseconds bound);

  const TestRoot& mRoot;
  bool mNamespaces;
  std::map<std::string, std::string> mEnv;
  std::string mOutputPath;
  mutable std::mutex mOutputLock;
  mutable std::string mOutputRead;  // the output file's bytes read so far
  pid_t mPid = -1;
  std::optional<int> mStatus;
};

#endif  // TESTS_SUPPORT_BOARD_PROCESS_H_
