#include "tests/support/read_host_file.h"

#include <fstream>
#include <sstream>

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
