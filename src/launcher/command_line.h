#pragma once
// The launcher's command line: an optional command and a few options, in any
// order. Parsing never touches the environment or the file system.
//
// A command that is not known, a malformed option or value (a --port that is
// not a whole number, a --mode other than demo/live, a --loop-pause that is not
// a number of seconds from 0 up to below 3, or one without --worker, a
// --simulator without `demo`, a --host with it) raises UsageError; the
// caller prints the usage line and "Harbrook: error: <message>" and exits with
// kExitUsage. The range of --port is checked later, when a console is served.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace harbrook::launcher {

inline constexpr const char* kProgramName = "Harbrook";
inline constexpr int kExitUsage = 2;

enum class Command { kNone, kServe, kOperations, kSetup, kSelfTest, kDemo, kVersion, kResetSecondFactor };

struct CommandLine {
  Command command = Command::kNone;
  std::optional<std::string> data_dir;
  std::optional<std::string> host;
  std::optional<long long> port;  // as written; may be out of range
  bool no_browser = false;
  bool help = false;
  // `demo` only: the exchange simulator's executable.
  std::optional<std::string> simulator;
  // Hidden: the worker mode that only the console starts.
  bool worker = false;
  std::string mode = "demo";
  // Hidden, for test runs against the loopback simulator only: the worker's
  // pause between loops in seconds, at least 0 and below the standard 3. Only
  // with --worker; the console never passes it.
  std::optional<double> loop_pause;
};

// A command-line error; its message follows "Harbrook: error: ".
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// `args` excludes the program name. -h/--help anywhere sets `help` and stops.
CommandLine parse_command_line(const std::vector<std::string>& args);

// One line, ending with a line feed.
std::string usage_text();
// The usage and the visible commands and options.
std::string help_text();

}  // namespace harbrook::launcher
