#pragma once
// Child processes of the launcher.
//
// run_child runs a child to its end with its standard output and error
// captured: the arguments (argv[0] is the executable), the working directory,
// the process's own environment, and a time limit after which the child is
// killed.
//
// start_child starts a long-running child in a process group of its own, so
// that a terminal's Ctrl-C reaches only the launcher, which stops its children
// itself. The child gets standard input from /dev/null, no blocked signal and
// every signal at its default action, whatever the launcher blocks.

#include <sys/types.h>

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

struct ChildLaunch {
  std::vector<std::string> args;        // argv[0] is the executable
  std::vector<std::string> env;         // the whole environment, NAME=value
  std::filesystem::path cwd;
  std::filesystem::path log;            // standard error, and standard output unless piped, appended (0600)
  bool pipe_output = false;             // standard output into a pipe instead
};

struct StartedChild {
  pid_t pid = -1;
  int output = -1;  // the pipe's read end (close-on-exec) when piped, else -1; the caller closes it
};

// Throws std::runtime_error when the child cannot be started.
StartedChild start_child(const ChildLaunch& launch);

// The processes whose parent is `parent`, zombies included (Linux: /proc).
std::vector<pid_t> children_of(pid_t parent);

}  // namespace harbrook::launcher
