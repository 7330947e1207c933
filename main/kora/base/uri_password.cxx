/*
 * Returns the name with the text after the first "password=" replaced by "****", up to the next
 * '_' or the end; without the key, unchanged.
 */
#include "main/kora/base/uri_password.h"

std::string MaskUriPassword(const std::string& uri) {
  static const std::string kKey = "password=";
  static const std::string kMask = "****";
  const size_t start = uri.find(kKey);
  if (start == std::string::npos) return uri;
  const size_t from = start + kKey.size();
  const size_t end = uri.find('_', from);
  return uri.substr(0, from) + kMask + (end == std::string::npos ? std::string() : uri.substr(end));
}
