// The one quoting helper for values formatted into shell commands: the value
// becomes a single-quoted word, each ' inside written as '\''. Whatever the
// value holds (blanks, $, `, ;, newlines), the shell sees it as one literal
// argument.
#ifndef MAIN_KORA_SHELL_QUOTE_H_
#define MAIN_KORA_SHELL_QUOTE_H_

#include <string>

std::string ShellQuote(const std::string& value);
// A null value quotes as the empty word ''.
std::string ShellQuote(const char* value);

#endif  // MAIN_KORA_SHELL_QUOTE_H_
