// Reads and changes the board driver's state file. Every read takes the file
// afresh (tests and peers change it while the device runs); a change is made
// under an exclusive lock on "<file>.lock" and lands by an atomic rename, so
// a reader never sees half a file.
#ifndef PLATFORM_VEXAR_STATE_FILE_H_
#define PLATFORM_VEXAR_STATE_FILE_H_

#include <functional>
#include <string>

#include "platform/vexar_state.h"

class VexarStateFile {
 public:
  // Larger files are refused (EFBIG).
  static constexpr size_t kMaxSize = 64 * 1024;

  // False with errno set when the file cannot be read.
  static bool Load(const std::string& hostPath, VexarState* state);
  // Loads, applies `change` and writes the result back; false with errno set
  // when the file is missing or cannot be written (it is then unchanged).
  static bool Update(const std::string& hostPath, const std::function<void(VexarState&)>& change);
};

#endif  // PLATFORM_VEXAR_STATE_FILE_H_
