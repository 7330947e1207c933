/*
 * Parses the driver's state text into one Line per input line, keeping each line's text so Format
 * writes back what was read, with only the lines that were set rewritten. Lookups scan from the
 * end so the last matching line counts, and the setters rewrite that line in place or append a new
 * one.
 */
#include "platform/vexar_state.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Base 0 accepts decimal, 0x-hex and also leading-zero octal ("010" is 8); a sign is refused
// because strtoull would accept and negate it, and values above 32 bits or trailing text fail.
bool ParseNumber(const std::string& token, uint32_t* value) {
  if (token.empty() || token[0] == '-' || token[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(token.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || number > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08" PRIX32, value);
  return text;
}

}  // namespace

VexarState::Line VexarState::ParseLine(const std::string& text) {
  Line line;
  line.text = text;
  // Everything from the first '#' on is comment.
  std::string content = text.substr(0, text.find('#'));
  std::istringstream in(content);
  std::vector<std::string> tokens;
  std::string token;
  while (in >> token) {
    // More than kMaxWords+1 tokens (the request plus kMaxWords words) leaves the line as kOther.
    if (tokens.size() == kMaxWords + 1) return line;  // too long: kept, ignored
    tokens.push_back(token);
  }
  // Fewer than two tokens (blank, comment only, or a lone number) stays kOther.
  if (tokens.size() < 2) return line;

  std::vector<uint32_t> numbers;
  const bool isRegister = tokens[0] == "i2c";
  // A register line needs exactly "i2c" plus four numbers; the "i2c" token itself is not parsed.
  if (isRegister && tokens.size() != 5) return line;
  for (size_t i = isRegister ? 1 : 0; i < tokens.size(); ++i) {
    uint32_t value = 0;
    if (!ParseNumber(tokens[i], &value)) return line;
    numbers.push_back(value);
  }
  if (isRegister) {
    line.kind = Kind::kRegister;
    line.words = numbers;
  } else {
    line.kind = Kind::kRequest;
    line.request = numbers[0];
    line.words.assign(numbers.begin() + 1, numbers.end());
  }
  return line;
}

VexarState VexarState::Parse(const std::string& text) {
  VexarState state;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // CRLF endings lose the '\r'; a final newline adds no empty last line, since the loop stops
    // once start reaches the end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    state.mLines.push_back(ParseLine(line));
    start = end + 1;
  }
  return state;
}

// Every line is written with '\n', including a last line that had none, and a stripped '\r' is not
// restored.
std::string VexarState::Format() const {
  std::string text;
  for (const Line& line : mLines) {
    text += line.text;
    text += '\n';
  }
  return text;
}

const VexarState::Line* VexarState::Last(Kind kind, const std::vector<uint32_t>& key) const {
  for (auto it = mLines.rbegin(); it != mLines.rend(); ++it) {
    if (it->kind != kind) continue;
    // Requests match on the request number alone, registers on the first key.size() words (bus,
    // address, register).
    if (kind == Kind::kRequest && it->request == key[0]) return &*it;
    if (kind == Kind::kRegister && std::equal(key.begin(), key.end(), it->words.begin())) return &*it;
  }
  return nullptr;
}

VexarState::Line* VexarState::Last(Kind kind, const std::vector<uint32_t>& key) {
  // The non-const overload reuses the const search; the cast is sound because this object itself
  // is not const.
  return const_cast<Line*>(static_cast<const VexarState*>(this)->Last(kind, key));
}

bool VexarState::Words(uint32_t request, std::vector<uint32_t>* words) const {
  const Line* line = Last(Kind::kRequest, {request});
  if (line == nullptr) return false;
  *words = line->words;
  return true;
}

bool VexarState::Register(uint32_t bus, uint32_t address, uint32_t reg, uint32_t* value) const {
  const Line* line = Last(Kind::kRegister, {bus, address, reg});
  if (line == nullptr) return false;
  *value = line->words[3];
  return true;
}

void VexarState::SetWords(uint32_t request, const std::vector<uint32_t>& words) {
  // The line is rebuilt in hex form, e.g. request 5 with word 1 becomes "0x00000005 0x00000001",
  // so a comment on the old line is lost.
  std::string text = Hex(request);
  for (uint32_t word : words) text += " " + Hex(word);
  Line* line = Last(Kind::kRequest, {request});
  // Appending puts the new line last, where the next lookup finds it.
  if (line == nullptr) {
    mLines.push_back(Line());
    line = &mLines.back();
  }
  line->text = text;
  line->kind = Kind::kRequest;
  line->request = request;
  line->words = words;
}

void VexarState::SetRegister(uint32_t bus, uint32_t address, uint32_t reg, uint32_t value) {
  const std::string text = "i2c " + std::to_string(bus) + " " + Hex(address) + " " + Hex(reg) + " " + Hex(value);
  Line* line = Last(Kind::kRegister, {bus, address, reg});
  if (line == nullptr) {
    mLines.push_back(Line());
    line = &mLines.back();
  }
  line->text = text;
  line->kind = Kind::kRegister;
  line->words = {bus, address, reg, value};
}
