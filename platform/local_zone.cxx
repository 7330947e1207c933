#include "platform/local_zone.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/path_root.h"

namespace {

constexpr char kLocaltimeLink[] = "/tmp/localtime";

// The file a TZ text names: the text without its leading ':'.
std::string NamedFile(const std::string& tz) { return !tz.empty() && tz[0] == ':' ? tz.substr(1) : tz; }

}  // namespace

void LocalZone::Reload() {
  const char* tz = std::getenv("TZ");
  const std::filesystem::path link(PathRoot::Resolve(kLocaltimeLink));
  if (tz == nullptr || std::filesystem::path(NamedFile(tz)).lexically_normal() != link.lexically_normal()) {
    tzset();
    return;
  }
  // getenv's text belongs to the environment: keep a copy before TZ changes.
  const std::string own(tz);
  const std::string other = ":" + (link.parent_path() / "." / link.filename()).string();
  setenv("TZ", other.c_str(), 1);
  tzset();
  setenv("TZ", own.c_str(), 1);
  tzset();
}
