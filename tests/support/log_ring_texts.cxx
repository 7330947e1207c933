/*
 * Runs the Python reader on the root's /dev/nandg3 image and returns its output lines without
 * their newlines. The result is empty when the pipe cannot open.
 */
#include "tests/support/log_ring_texts.h"

#include <cstdio>

#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

std::vector<std::string> LogRingTexts(const TestRoot& root) {
  const std::string command =
      TestPaths::Source("tests/main/kora/system/log_ring_image.py") + " texts '" + root.Path("/dev/nandg3") + "'";
  std::vector<std::string> texts;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return texts;
  char line[1024];
  // A line of more than 1023 characters arrives in pieces, and each piece becomes an entry of its
  // own.
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    texts.push_back(text);
  }
  pclose(pipe);
  return texts;
}
