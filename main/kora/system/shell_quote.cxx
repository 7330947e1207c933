/*
 * Turns any text into one single-quoted shell word.
 */
#include "main/kora/system/shell_quote.h"

std::string ShellQuote(const std::string& value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '\'';
  for (char c : value) {
    if (c == '\'') {
      // This closes the quote, adds an escaped ' and reopens it, so it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string ShellQuote(const char* value) { return ShellQuote(std::string(value != nullptr ? value : "")); }
