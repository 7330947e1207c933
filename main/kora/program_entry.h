// kora7 is a multi-call program: main picks the entry function by the base
// name it was started under. "initCommand..." without arguments creates a
// link /kora7/bin/<name> for every entry.
#ifndef MAIN_KORA_PROGRAM_ENTRY_H_
#define MAIN_KORA_PROGRAM_ENTRY_H_

#include <map>
#include <string>

using EntryFunction = int (*)(int argc, char** argv);

extern std::map<std::string, EntryFunction> func_map;

// Fills func_map: "kora7" -> Dsm.
void InitFuncmap();

// The text after the last '/' (a pointer into `path`); the whole path when
// it has no '/' or is exactly "/". Trailing slashes are not stripped.
const char* bb_get_last_path_component_nostrip(const char* path);

// The body of main: dispatches and returns the exit status (a found entry
// ends the process with exit(result)).
int KoraMain(int argc, char** argv);

#endif  // MAIN_KORA_PROGRAM_ENTRY_H_
