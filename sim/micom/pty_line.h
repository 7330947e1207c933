// PtyLine: one serial line of the simulated micro-controller, a
// pseudo-terminal whose master it holds, in raw mode, with the root's device
// path linked to the slave. The slave stays open as well, so the line never
// hangs up between the device's opens.
#ifndef SIM_MICOM_PTY_LINE_H_
#define SIM_MICOM_PTY_LINE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "main/kora/base/unique_fd.h"

class PtyLine {
 public:
  PtyLine() = default;
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Opens the pseudo-terminal (master non-blocking) and links `link` to it.
  bool Open(const std::string& link, std::string* error);
  // Writes what fits; a line nobody reads fills up and the rest is lost, as
  // on a real line.
  void Write(const uint8_t* bytes, size_t size);

  int master() const { return mMaster.get(); }
  const std::string& name() const { return mName; }

 private:
  UniqueFd mMaster;
  UniqueFd mSlave;
  std::string mName;
};

#endif  // SIM_MICOM_PTY_LINE_H_
