// Runs a program of the host for a simulated tool: by absolute path (found
// in the host's /usr/sbin, /sbin, /usr/bin or /bin), standard input from
// /dev/null, standard output and error captured together.
#ifndef SIM_EXECUTOR_HOST_PROGRAM_H_
#define SIM_EXECUTOR_HOST_PROGRAM_H_

#include <string>
#include <vector>

class HostProgram {
 public:
  // The host's path of program `name`, or the empty text.
  static std::string Find(const std::string& name);
  // Runs `name` with `args`; its exit status (128 + n for a death by signal
  // n, 127 when it is not installed), its output in `output`.
  static int Run(const std::string& name, const std::vector<std::string>& args, std::string* output);
};

#endif  // SIM_EXECUTOR_HOST_PROGRAM_H_
