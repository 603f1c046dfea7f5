#include "launcher/entry.h"

#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "launcher/backtest_command.h"
#include "launcher/command_line.h"
#include "launcher/data_directory.h"
#include "launcher/demo_command.h"
#include "launcher/reset_command.h"
#include "launcher/self_test_command.h"
#include "launcher/serve_command.h"
#include "launcher/setup.h"
#include "launcher/version_command.h"
#include "launcher/worker_command.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;

int usage_error(const std::string& message) {
  std::cerr << usage_text() << kProgramName << ": error: " << message << std::endl;
  return kExitUsage;
}

int run(const CommandLine& cli, const fs::path& executable) {
  if (cli.worker) return run_worker_mode(executable, cli.mode, cli.loop_pause);
  // The demo never looks at HARBROOK_DATA_DIR: it must not touch a real installation.
  if (cli.command == Command::kDemo) return run_demo(cli, executable);

  const fs::path data_dir = resolve_data_dir(cli.data_dir, executable);
  export_data_dir(data_dir);

  switch (cli.command) {
    case Command::kVersion:
      return run_version(std::cout);
    case Command::kResetSecondFactor:
      return run_reset_second_factor(data_dir, executable, std::cout);
    case Command::kSelfTest:
      return run_self_test(executable);
    case Command::kSetup: {
      TerminalPrompter prompter;
      run_setup(data_dir, executable, prompter);
      return 0;
    }
    case Command::kNone:
      if (!is_initialised(data_dir)) {
        TerminalPrompter prompter;
        run_setup(data_dir, executable, prompter);
      }
      break;
    case Command::kDemo:
    case Command::kServe:
    case Command::kOperations:
      break;
  }
  return run_console(cli, data_dir, executable);
}

}  // namespace

int main(int argc, char** argv) {
  // The offline commands over price history have their own options.
  if (argc > 1 && (std::string(argv[1]) == "backtest" || std::string(argv[1]) == "history")) {
    const std::vector<std::string> rest(argv + 2, argv + argc);
    try {
      const fs::path executable = running_executable(argv[0]);
      ::umask(077);
      return std::string(argv[1]) == "backtest" ? run_backtest_command(rest, executable)
                                                : run_history_command(rest, executable);
    } catch (const std::exception& e) {
      std::cerr << kProgramName << ": " << e.what() << std::endl;
      return 1;
    }
  }
  CommandLine cli;
  try {
    cli = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    return usage_error(e.what());
  }
  if (cli.help) {
    std::cout << help_text() << std::flush;
    return 0;
  }

  try {
    const fs::path executable = running_executable(argc > 0 ? argv[0] : nullptr);
    export_variable("HARBROOK_EXECUTABLE", executable.string());
#ifndef _WIN32
    // Everything this process and its children create is private to the
    // service user unless a module sets a mode on purpose.
    ::umask(077);
#endif
    return run(cli, executable);
  } catch (const UsageError& e) {
    return usage_error(e.what());
  } catch (const ValidationError& e) {
    std::cerr << e.what() << std::endl;
  } catch (const ConflictError& e) {
    std::cerr << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << kProgramName << ": " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace harbrook::launcher
