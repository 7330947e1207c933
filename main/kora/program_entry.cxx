#include "main/kora/program_entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/kora/dsm_td1.h"
#include "platform/path_root.h"

std::map<std::string, EntryFunction> func_map;

namespace {
constexpr char kInitCommand[] = "initCommand";
constexpr char kProgramPath[] = "/kora7/bin/kora7";
constexpr char kLinkFolder[] = "/kora7/bin/";

// Links /kora7/bin/<name> to the program for every entry of the map. The
// link is made directly (no shell), so a root path with blanks or quotes
// cannot change the command.
void CreateEntryLinks() {
  const std::string target = PathRoot::Resolve(kProgramPath);
  for (const auto& entry : func_map) {
    const std::string link = PathRoot::Resolve(std::string(kLinkFolder) + entry.first);
    if (symlink(target.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "ln: failed to create symbolic link '%s': %s\n", link.c_str(), std::strerror(errno));
    }
  }
}
}  // namespace

void InitFuncmap() { func_map["kora7"] = Dsm; }

const char* bb_get_last_path_component_nostrip(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || (slash == path && slash[1] == '\0')) return path;
  return slash + 1;
}

int KoraMain(int argc, char** argv) {
  InitFuncmap();
  const char* name = bb_get_last_path_component_nostrip(argv[0]);
  auto entry = func_map.find(name);
  if (entry != func_map.end()) std::exit(entry->second(argc, argv));
  if (argc != 1) return 0;
  if (std::strncmp(bb_get_last_path_component_nostrip(argv[0]), kInitCommand, sizeof(kInitCommand) - 1) == 0) {
    CreateEntryLinks();
  }
  return 0;
}
