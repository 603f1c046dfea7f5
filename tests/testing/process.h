#pragma once
// Runs a child process for tests: arguments, extra environment, standard input,
// captured output, exit status, and a time limit after which it is killed.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbrook::testing {

struct ProcessResult {
  int status = -1;        // exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
  std::string input;
  std::filesystem::path cwd;
  std::chrono::milliseconds timeout{60000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A running child (for tests that kill or signal it).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Child();
  int pid() const { return pid_; }
  void signal(int sig);
  // Waits up to `limit`; nullopt when still running.
  std::optional<ProcessResult> wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
};

// Path of the built Harbrook executable (HARBROOK_BINARY, set by ctest).
std::filesystem::path harbrook_binary();
// Root of the source tree (HARBROOK_SOURCE_DIR).
std::filesystem::path source_dir();

}  // namespace harbrook::testing
