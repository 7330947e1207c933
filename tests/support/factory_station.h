// The simulated factory test station (sim/factory/station.py) in relay mode
// on a test's root: it holds the pseudo-terminal behind <root>/dev/ttyS5 and
// builds and checks frames with its own frame code. The test hands it
// requests and raw bytes and reads back every frame the device sent.
// Started as a child of the test; the destructor ends it.
#ifndef TESTS_SUPPORT_FACTORY_STATION_H_
#define TESTS_SUPPORT_FACTORY_STATION_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/wait_bound.h"

class TestRoot;

class FactoryStation {
 public:
  explicit FactoryStation(const TestRoot& root);

  // Starts the station and waits until it takes commands.
  bool Start();

  // A request for `caseId` (by number) with `data`, built by the station.
  bool Request(int caseId, const std::vector<uint8_t>& data = {});
  // Bytes as they stand, at once or one by one `gap` apart.
  bool Send(const std::vector<uint8_t>& bytes);
  bool SendSlowly(const std::vector<uint8_t>& bytes, std::chrono::milliseconds gap);

  // Every well-formed frame the device sent so far, as "4C 46 01 ...".
  std::vector<std::string> Responses() const;
  // Waits at most `bound` until at least `count` frames came (a case runs
  // commands through the executor: seconds on a loaded machine).
  bool WaitForResponses(size_t count, std::chrono::milliseconds bound = WaitBound()) const;
  // Frames the station's frame code found broken.
  std::vector<std::string> BadFrames() const;
  std::string Output() const { return mProcess.Output(); }

 private:
  bool Command(const std::string& line);
  std::vector<std::string> Lines(const std::string& prefix) const;

  const TestRoot& mRoot;
  BoardProcess mProcess;
};

// "4C 46 01": the bytes in the station's notation.
std::string HexBytes(const std::vector<uint8_t>& bytes);

#endif  // TESTS_SUPPORT_FACTORY_STATION_H_
