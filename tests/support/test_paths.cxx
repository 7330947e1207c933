/*
 * Resolves the source and build folders from environment variables, falling back to the build-time
 * defaults, and joins program and source paths onto them.
 */
#include "tests/support/test_paths.h"

#include <cstdlib>

namespace {
std::string FromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset.
  return (value != nullptr && value[0] != '\0') ? value : fallback;
}
}  // namespace

std::string TestPaths::SourceDir() { return FromEnv("KORA7_SOURCE_DIR", KORA7_SOURCE_DIR_DEFAULT); }

std::string TestPaths::BuildDir() { return FromEnv("KORA7_BUILD_DIR", KORA7_BUILD_DIR_DEFAULT); }

std::string TestPaths::Program(const std::string& name) { return BuildDir() + "/bin/" + name; }

std::string TestPaths::Source(const std::string& relative) { return SourceDir() + "/" + relative; }
