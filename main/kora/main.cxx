#include <cstdio>

#include "main/kora/program_entry.h"

int main(int argc, char** argv) {
  // Log lines reach a pipe or file as whole lines.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return KoraMain(argc, argv);
}
