/*
 * Adds MFC-style helpers to std::string, with int positions and -1 for "not found". GetBuffer
 * exposes the raw characters and sets mBufferOut. Nearly every member that reads or edits the text
 * first calls Settle, which cuts the length back to the first NUL, so text written through the
 * buffer is measured at the next call. The assignments and Empty clear the flag instead. The free
 * operators build on Compare, CompareNullable and operator+=.
 */
#include "main/kora/base/device_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>

namespace {

constexpr char kClassName[] = "DeviceString";

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string UpperCopy(const char* text) {
  std::string copy(text);
  for (char& c : copy) c = AsciiUpper(c);
  return copy;
}

// strcmp of a string with a possibly null text: null is smaller than all.
int CompareNullable(const DeviceString& a, const char* b) { return b == nullptr ? 1 : std::strcmp(a.c_str(), b); }

}  // namespace

DeviceString::DeviceString() { SetClassname(kClassName); }

DeviceString::DeviceString(const std::string& text, size_type position, size_type count)
    : std::string(text, position, count) {
  SetClassname(kClassName);
}

// A null text gives an empty string; with a count, the count is then ignored.
DeviceString::DeviceString(const char* text) : std::string(text != nullptr ? text : "") { SetClassname(kClassName); }

DeviceString::DeviceString(const char* text, size_type count) : std::string(text != nullptr ? text : "", text != nullptr ? count : 0) {
  SetClassname(kClassName);
}

DeviceString::DeviceString(size_type count, char c) : std::string(count, c) { SetClassname(kClassName); }

// The DeviceObject part, including the notify callback, is copied. The text is copied through
// c_str, so it stops at the first NUL and the copy starts with no buffer out.
DeviceString::DeviceString(const DeviceString& other) : DeviceObject(other), std::string(other.c_str()) {
  SetClassname(kClassName);
}

DeviceString::~DeviceString() = default;

int DeviceString::OnCreate() {
  SetClassname(kClassName);
  return 0;
}

void DeviceString::OnDestroy() {}

// Works on a const object through the mutable flag and const_cast. After GetBuffer(16) and writing
// "abc", the next call finds size 16 and cuts it to 3.
void DeviceString::Settle() const {
  if (!mBufferOut) return;
  mBufferOut = false;
  auto* self = const_cast<DeviceString*>(this);
  self->resize(std::strlen(self->c_str()));
}

DeviceString& DeviceString::Format(const char* format, ...) {
  mBufferOut = false;
  if (format == nullptr) {
    clear();
    return *this;
  }
  // The buffer is sized from the format length, not the arguments. With format "%s" the capacity
  // is 1026, so a 5000-character argument gives written 5000 and the result is cut to 1025
  // characters; a negative result leaves the string empty.
  const size_t capacity = std::strlen(format) + 1024;
  resize(capacity);
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(&(*this)[0], capacity, format, args);
  va_end(args);
  if (written < 0) {
    clear();
  } else {
    resize(static_cast<size_t>(written) < capacity ? static_cast<size_t>(written) : capacity - 1);
  }
  return *this;
}

char* DeviceString::GetBuffer(int minLength) {
  Settle();
  // A larger minLength pads with NULs, while -1 or a smaller value keeps the current size.
  if (minLength >= 0 && size() < static_cast<size_t>(minLength)) resize(static_cast<size_t>(minLength), '\0');
  mBufferOut = true;
  return &std::string::operator[](0);
}

void DeviceString::ReleaseBuffer(int newLength) {
  mBufferOut = false;
  // A newLength of -1 or beyond the current size falls back to the length up to the first NUL.
  if (newLength >= 0 && static_cast<size_t>(newLength) <= size()) {
    resize(static_cast<size_t>(newLength));
  } else {
    resize(std::strlen(c_str()));
  }
}

int DeviceString::GetLength() const {
  Settle();
  return static_cast<int>(size());
}

bool DeviceString::IsEmpty() const { return GetLength() == 0; }

void DeviceString::Empty() {
  mBufferOut = false;
  clear();
}

char DeviceString::GetAt(int index) const {
  Settle();
  // at() throws std::out_of_range for an index past the end; a negative index casts to a huge
  // value and throws too.
  return at(static_cast<size_t>(index));
}

void DeviceString::SetAt(int index, char c) {
  Settle();
  at(static_cast<size_t>(index)) = c;
}

char DeviceString::operator[](int index) const { return GetAt(index); }

char& DeviceString::operator[](int index) {
  Settle();
  return at(static_cast<size_t>(index));
}

DeviceString DeviceString::Mid(int first, int count) const {
  Settle();
  // The std::string constructor throws std::out_of_range when first is past the end; a count past
  // the end is cut to the rest.
  return DeviceString(*this, static_cast<size_t>(first), static_cast<size_t>(count));
}

DeviceString DeviceString::Mid(int first) const {
  Settle();
  return DeviceString(*this, static_cast<size_t>(first));
}

int DeviceString::Find(const char* text, int start) const {
  Settle();
  // An empty string gives -1 even for an empty text, and a start past the end gives -1 through
  // npos.
  if (text == nullptr || empty() || start < 0) return -1;
  const size_t at = find(text, static_cast<size_t>(start));
  return at == npos ? -1 : static_cast<int>(at);
}

int DeviceString::Find(char c, int start) const {
  Settle();
  if (empty() || start < 0) return -1;
  const size_t at = find(c, static_cast<size_t>(start));
  return at == npos ? -1 : static_cast<int>(at);
}

DeviceString& DeviceString::TrimLeft(const char* set) {
  Settle();
  if (set == nullptr || empty()) return *this;
  const size_t first = find_first_not_of(set);
  // When every character is in the set, find_first_not_of gives npos and the whole string is
  // erased.
  erase(0, first == npos ? size() : first);
  return *this;
}

DeviceString& DeviceString::TrimRight(const char* set) {
  Settle();
  if (set == nullptr || empty()) return *this;
  const size_t last = find_last_not_of(set);
  // npos here means only set characters remain, so erase(0) clears the string.
  erase(last == npos ? 0 : last + 1);
  return *this;
}

DeviceString& DeviceString::Trim(const char* set) { return TrimRight(set).TrimLeft(set); }

int DeviceString::Replace(char from, char to) {
  Settle();
  int count = 0;
  for (char& c : static_cast<std::string&>(*this)) {
    if (c == from) {
      c = to;
      ++count;
    }
  }
  return count;
}

int DeviceString::Replace(const char* from, const char* to) {
  Settle();
  if (from == nullptr || to == nullptr || from[0] == '\0' || empty()) return 0;
  const size_t fromLength = std::strlen(from);
  const size_t toLength = std::strlen(to);
  int count = 0;
  size_t at = 0;
  while ((at = find(from, at)) != npos) {
    replace(at, fromLength, to);
    // Skipping the inserted text keeps a replacement that contains from from being matched again.
    // Replacing "a" with "aa" in "aa" gives "aaaa" with a count of 2.
    at += toLength;  // scan on behind the replacement
    ++count;
  }
  return count;
}

DeviceString& DeviceString::ToLower() {
  Settle();
  for (char& c : static_cast<std::string&>(*this)) c = AsciiLower(c);
  return *this;
}

DeviceString& DeviceString::ToUpper() {
  Settle();
  for (char& c : static_cast<std::string&>(*this)) c = AsciiUpper(c);
  return *this;
}

int DeviceString::Compare(const std::string& other) const { return Compare(other.c_str()); }

int DeviceString::Compare(const char* text) const {
  Settle();
  return std::strcmp(c_str(), text);
}

int DeviceString::CompareNoCase(const std::string& other) const { return CompareNoCase(other.c_str()); }

int DeviceString::CompareNoCase(const char* text) const {
  Settle();
  // Only ASCII letters are folded, and both sides are compared after conversion to upper case.
  return std::strcmp(UpperCopy(c_str()).c_str(), UpperCopy(text).c_str());
}

// Runs of delimiters yield no empty tokens, so "a,,b" with "," gives "a" and "b". An empty or
// all-delimiter string gives no tokens, and null delimiters give the whole string as one token.
std::vector<DeviceString> DeviceString::Tokenize(const char* delimiters) const {
  Settle();
  std::vector<DeviceString> tokens;
  if (delimiters == nullptr) {
    tokens.emplace_back(*this);
    return tokens;
  }
  size_t at = find_first_not_of(delimiters);
  while (at != npos) {
    const size_t end = find_first_of(delimiters, at);
    tokens.emplace_back(*this, at, end == npos ? npos : end - at);
    at = end == npos ? npos : find_first_not_of(delimiters, end);
  }
  return tokens;
}

// Only the text is assigned; this object's class name and notify callback stay as they were.
DeviceString& DeviceString::operator=(const DeviceString& other) {
  if (this == &other) return *this;
  other.Settle();
  mBufferOut = false;
  assign(other.c_str());
  return *this;
}

DeviceString& DeviceString::operator=(const char* text) {
  mBufferOut = false;
  if (text == nullptr) {
    clear();
  } else if (text != c_str()) {
    assign(text);
  }
  return *this;
}

DeviceString& DeviceString::operator=(char c) {
  mBufferOut = false;
  clear();
  // Assigning '\0' leaves the string empty; += '\0' below likewise appends nothing.
  if (c != '\0') push_back(c);
  return *this;
}

DeviceString& DeviceString::operator+=(const DeviceString& other) {
  Settle();
  other.Settle();
  append(other.c_str());
  return *this;
}

DeviceString& DeviceString::operator+=(const char* text) {
  Settle();
  if (text != nullptr) append(text);
  return *this;
}

DeviceString& DeviceString::operator+=(char c) {
  Settle();
  if (c != '\0') push_back(c);
  return *this;
}

DeviceString operator+(const DeviceString& a, const DeviceString& b) {
  DeviceString result(a);
  result += b;
  return result;
}

DeviceString operator+(const DeviceString& a, const char* b) {
  DeviceString result(a);
  result += b;
  return result;
}

DeviceString operator+(const DeviceString& a, char b) {
  DeviceString result(a);
  result += b;
  return result;
}

DeviceString operator+(const char* a, const DeviceString& b) {
  DeviceString result(a);
  result += b;
  return result;
}

DeviceString operator+(char a, const DeviceString& b) {
  DeviceString result;
  result += a;
  result += b;
  return result;
}

bool operator==(const DeviceString& a, const DeviceString& b) { return a.Compare(b.c_str()) == 0; }
bool operator!=(const DeviceString& a, const DeviceString& b) { return a.Compare(b.c_str()) != 0; }
bool operator<(const DeviceString& a, const DeviceString& b) { return a.Compare(b.c_str()) < 0; }
bool operator<=(const DeviceString& a, const DeviceString& b) { return a.Compare(b.c_str()) <= 0; }
bool operator>(const DeviceString& a, const DeviceString& b) { return a.Compare(b.c_str()) > 0; }
bool operator>=(const DeviceString& a, const DeviceString& b) { return a.Compare(b.c_str()) >= 0; }

bool operator==(const DeviceString& a, const char* b) { return b != nullptr && a.Compare(b) == 0; }
// Unlike the std::string comparisons, != with a null text is false, just like ==.
bool operator!=(const DeviceString& a, const char* b) { return b != nullptr && a.Compare(b) != 0; }
bool operator<(const DeviceString& a, const char* b) { return CompareNullable(a, b) < 0; }
bool operator<=(const DeviceString& a, const char* b) { return CompareNullable(a, b) <= 0; }
bool operator>(const DeviceString& a, const char* b) { return CompareNullable(a, b) > 0; }
bool operator>=(const DeviceString& a, const char* b) { return CompareNullable(a, b) >= 0; }

bool operator==(const char* a, const DeviceString& b) { return b == a; }
bool operator!=(const char* a, const DeviceString& b) { return b != a; }
// The operands are swapped for CompareNullable, so each sign is inverted: a < b holds when b
// compares greater than a.
bool operator<(const char* a, const DeviceString& b) { return CompareNullable(b, a) > 0; }
bool operator<=(const char* a, const DeviceString& b) { return CompareNullable(b, a) >= 0; }
bool operator>(const char* a, const DeviceString& b) { return CompareNullable(b, a) < 0; }
bool operator>=(const char* a, const DeviceString& b) { return CompareNullable(b, a) <= 0; }

std::istream& operator>>(std::istream& in, DeviceString& text) {
  std::string word;
  in >> word;
  // Only one whitespace-delimited word is read, and when nothing is read the text becomes empty.
  text = word.c_str();
  return in;
}

std::ostream& operator<<(std::ostream& out, const DeviceString& text) { return out << text.c_str(); }
