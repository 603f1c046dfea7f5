#pragma once
// Runs a child process to its end with its standard output and error captured:
// the arguments (argv[0] is the executable), the working directory, the
// process's own environment, and a time limit after which the child is killed.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace harbrook::launcher {

struct ChildResult {
  bool timed_out = false;  // killed at the time limit
  int status = -1;         // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

// Throws std::runtime_error when the child cannot be started.
ChildResult run_child(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      std::chrono::milliseconds limit);

}  // namespace harbrook::launcher
