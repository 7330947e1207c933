/*
 * Forks a child that runs a test body, and reaps it to learn its exit status. The parent and child
 * share a close-on-exec pipe: the child keeps the write end in a file-level variable, NotifyReady
 * writes one byte to it, and WaitReady polls the read end for that byte. Reap caches the status
 * the first time waitpid returns it. Wait, Signal, Kill and running all check that cached status,
 * so Signal never signals a pid after it has been reaped.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/wait_until.h"

namespace {
// The write end of the ready pipe, in the child.
int g_readyWriteFd = -1;
}  // namespace

ChildProcess::~ChildProcess() {
  Kill();
  if (mReadyFd >= 0) close(mReadyFd);
}

bool ChildProcess::Start(const std::function<void()>& body) {
  // mPid stays set after the child ends, so each object starts at most one child.
  if (mPid > 0) return false;
  int ready[2];
  // Close-on-exec keeps both pipe ends out of any program the body execs.
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  if (pid == 0) {
    close(ready[0]);
    g_readyWriteFd = ready[1];
    if (!mStderrPath.empty()) {
      // If the file cannot be opened, the child keeps the parent's standard error.
      const int output = open(mStderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      if (output >= 0) dup2(output, STDERR_FILENO);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips the atexit handlers and static destructors copied from the parent. The exit
    // status is 1 when the child recorded a gtest failure.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  // The parent closes its write end, so a child that ends without writing closes the pipe. Poll
  // then returns at once and read returns 0, instead of waiting out the whole bound.
  close(ready[1]);
  mReadyFd = ready[0];
  mPid = pid;
  mStatus.reset();
  return true;
}

void ChildProcess::NotifyReady() {
  if (g_readyWriteFd < 0) return;
  const char byte = 1;
  // A failed write is ignored, and the parent then times out in WaitReady.
  if (write(g_readyWriteFd, &byte, 1) != 1) return;
}

bool ChildProcess::WaitReady(std::chrono::milliseconds bound) {
  if (mReadyFd < 0) return false;
  pollfd entry{mReadyFd, POLLIN, 0};
  // Returns false on a timeout or a poll error.
  if (poll(&entry, 1, static_cast<int>(bound.count())) <= 0) return false;
  char byte = 0;
  return read(mReadyFd, &byte, 1) == 1;
}

bool ChildProcess::Reap(bool block) {
  // A child that was never started, or was already reaped, counts as ended.
  if (mPid <= 0 || mStatus.has_value()) return true;
  int status = 0;
  if (waitpid(mPid, &status, block ? 0 : WNOHANG) != mPid) return false;
  // A death by signal is mapped to 128 plus the signal number: SIGKILL (9) gives 137.
  mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  // Polls the non-blocking Reap until it succeeds or the bound runs out.
  if (!WaitUntil([this] { return Reap(false); }, bound)) return std::nullopt;
  return mStatus;
}

bool ChildProcess::Signal(int signal) { return mPid > 0 && !mStatus.has_value() && kill(mPid, signal) == 0; }

void ChildProcess::Kill() {
  if (mPid <= 0 || Reap(false)) return;
  kill(mPid, SIGKILL);
  // The blocking reap leaves no zombie and records 137.
  Reap(true);
}

bool ChildProcess::running() { return mPid > 0 && !Reap(false); }

// If Wait times out, the destructor of child kills the still-running process.
std::optional<int> RunInChild(const std::function<void()>& body, std::chrono::milliseconds bound) {
  ChildProcess child;
  if (!child.Start(body)) return std::nullopt;
  return child.Wait(bound);
}
