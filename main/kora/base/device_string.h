// DeviceString: the text type of the device framework, a std::string with a
// small MFC-like interface (Format, Find, Trim, Replace, Tokenize ...).
// Positions and lengths are int; "not found" is -1.
#ifndef MAIN_KORA_DEVICE_STRING_H_
#define MAIN_KORA_DEVICE_STRING_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "main/kora/base/device_object.h"

class DeviceString : public DeviceObject, public std::string {
 public:
  DeviceString();
  DeviceString(const std::string& text, size_type position = 0, size_type count = npos);
  DeviceString(const char* text);  // NOLINT: implicit like std::string
  DeviceString(const char* text, size_type count);
  DeviceString(size_type count, char c);
  DeviceString(const DeviceString& other);
  ~DeviceString() override;

  int OnCreate() override;
  void OnDestroy() override;

  DeviceString& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // A writable buffer of at least minLength characters (-1: the text as it
  // is). The length follows the text written into it (up to its first NUL)
  // at the next call of this class or at ReleaseBuffer.
  char* GetBuffer(int minLength = -1);
  // Ends a GetBuffer: the length becomes newLength, or the text's length up
  // to the first NUL when newLength is -1.
  void ReleaseBuffer(int newLength = -1);

  int GetLength() const;
  bool IsEmpty() const;
  void Empty();

  char GetAt(int index) const;
  void SetAt(int index, char c);
  char operator[](int index) const;
  char& operator[](int index);

  DeviceString Mid(int first, int count) const;
  DeviceString Mid(int first) const;

  int Find(const char* text, int start = 0) const;
  int Find(char c, int start = 0) const;

  DeviceString& TrimLeft(const char* set);
  DeviceString& TrimRight(const char* set);
  DeviceString& Trim(const char* set);

  int Replace(char from, char to);
  int Replace(const char* from, const char* to);

  DeviceString& ToLower();
  DeviceString& ToUpper();

  int Compare(const std::string& other) const;
  int Compare(const char* text) const;
  int CompareNoCase(const std::string& other) const;
  int CompareNoCase(const char* text) const;

  std::vector<DeviceString> Tokenize(const char* delimiters) const;

  DeviceString& operator=(const DeviceString& other);
  DeviceString& operator=(const char* text);
  DeviceString& operator=(char c);
  DeviceString& operator+=(const DeviceString& other);
  DeviceString& operator+=(const char* text);
  DeviceString& operator+=(char c);

 private:
  // Brings the length back to the text after a GetBuffer.
  void Settle() const;

  mutable bool mBufferOut = false;
};

DeviceString operator+(const DeviceString& a, const DeviceString& b);
DeviceString operator+(const DeviceString& a, const char* b);
DeviceString operator+(const DeviceString& a, char b);
DeviceString operator+(const char* a, const DeviceString& b);
DeviceString operator+(char a, const DeviceString& b);

bool operator==(const DeviceString& a, const DeviceString& b);
bool operator!=(const DeviceString& a, const DeviceString& b);
bool operator<(const DeviceString& a, const DeviceString& b);
bool operator<=(const DeviceString& a, const DeviceString& b);
bool operator>(const DeviceString& a, const DeviceString& b);
bool operator>=(const DeviceString& a, const DeviceString& b);
// With a null text: == and != are both false; the ordering forms take null
// as smaller than every string.
bool operator==(const DeviceString& a, const char* b);
bool operator!=(const DeviceString& a, const char* b);
bool operator<(const DeviceString& a, const char* b);
bool operator<=(const DeviceString& a, const char* b);
bool operator>(const DeviceString& a, const char* b);
bool operator>=(const DeviceString& a, const char* b);
bool operator==(const char* a, const DeviceString& b);
bool operator!=(const char* a, const DeviceString& b);
bool operator<(const char* a, const DeviceString& b);
bool operator<=(const char* a, const DeviceString& b);
bool operator>(const char* a, const DeviceString& b);
bool operator>=(const char* a, const DeviceString& b);

std::istream& operator>>(std::istream& in, DeviceString& text);
std::ostream& operator<<(std::ostream& out, const DeviceString& text);

#endif  // MAIN_KORA_DEVICE_STRING_H_
