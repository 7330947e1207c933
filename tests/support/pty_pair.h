// A pseudo-terminal for a test that plays the peer of a serial port: the
// test holds the master (the peer's end) and the slave, raw, so the line
// never hangs up between the device's opens; Link puts a board's device
// path (/dev/ttyS7 ...) on the slave, which the device then opens by that
// path or by the slave's name. Close ends both, as a peer that goes away.
#ifndef TESTS_SUPPORT_PTY_PAIR_H_
#define TESTS_SUPPORT_PTY_PAIR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/wait_bound.h"

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();

  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return mMaster >= 0 && mSlave >= 0; }
  // Links `hostPath` to the slave (replacing what was there).
  bool Link(const std::string& hostPath) const;
  // The peer's end and the held slave (whose settings the device's open
  // changes: read them with tcgetattr).
  int master() const { return mMaster; }
  int slave() const { return mSlave; }
  const std::string& slaveName() const { return mSlaveName; }

  // Writes all of `bytes` to the device (waiting while the line is full, at
  // most `bound`); false on error or time-out.
  bool Write(const std::vector<uint8_t>& bytes, std::chrono::milliseconds bound = WaitBound()) const;
  bool Send(const std::string& bytes) const;
  // What the device wrote: waits up to `bound` for the first bytes, then
  // takes what follows within 50 ms of each other.
  std::string Received(std::chrono::milliseconds bound = WaitBound()) const;
  // What the device has written so far (does not wait).
  std::vector<uint8_t> ReadAvailable() const;
  // Reads until `count` bytes came or `bound` ran out.
  std::vector<uint8_t> Read(size_t count, std::chrono::milliseconds bound = WaitBound()) const;

  // Closes both ends: the device's reads fail from now on.
  void Close();

 private:
  int mMaster = -1;
  int mSlave = -1;
  std::string mSlaveName;
};

#endif  // TESTS_SUPPORT_PTY_PAIR_H_
