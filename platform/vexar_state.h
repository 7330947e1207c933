// The text state of the simulated board driver "vexar" (/dev/vexar under the
// root). One entry per line:
//   <request> <word> ...            what a read request returns, or the last
//                                   words a write request sent
//   i2c <bus> <addr> <reg> <value>  an 8-bit register behind the driver
// Numbers are decimal or 0x-hexadecimal 32-bit values; '#' starts a comment.
// Lines that do not parse are kept as they are and otherwise ignored; for a
// request or register listed twice the last line counts.
#ifndef PLATFORM_VEXAR_STATE_H_
#define PLATFORM_VEXAR_STATE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class VexarState {
 public:
  // Words on one request line at most (the driver's requests carry 4 at most).
  static constexpr size_t kMaxWords = 64;

  static VexarState Parse(const std::string& text);
  std::string Format() const;

  // The words of the request's line; false when there is none.
  bool Words(uint32_t request, std::vector<uint32_t>* words) const;
  bool Register(uint32_t bus, uint32_t address, uint32_t reg, uint32_t* value) const;

  // Rewrites the line that counts, or appends one.
  void SetWords(uint32_t request, const std::vector<uint32_t>& words);
  void SetRegister(uint32_t bus, uint32_t address, uint32_t reg, uint32_t value);

 private:
  enum class Kind { kOther, kRequest, kRegister };
  struct Line {
    std::string text;
    Kind kind = Kind::kOther;
    uint32_t request = 0;  // kRequest
    std::vector<uint32_t> words;  // kRequest: the words; kRegister: bus, address, register, value
  };

  static Line ParseLine(const std::string& text);
  const Line* Last(Kind kind, const std::vector<uint32_t>& key) const;
  Line* Last(Kind kind, const std::vector<uint32_t>& key);

  std::vector<Line> mLines;
};

#endif  // PLATFORM_VEXAR_STATE_H_
