// The whole file at a host path, as bytes ("" when it cannot be read).
#ifndef TESTS_SUPPORT_READ_HOST_FILE_H_
#define TESTS_SUPPORT_READ_HOST_FILE_H_

#include <string>

std::string ReadHostFile(const std::string& path);

#endif  // TESTS_SUPPORT_READ_HOST_FILE_H_
