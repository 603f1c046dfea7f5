#pragma once
// The `backtest` and `history fetch` commands (see README):
//
//   Harbrook backtest --config FILE --symbol S [--symbol S ...] [--from T]
//       [--to T] [--balance USDT] [--fee-maker R] [--fee-taker R]
//       [--slippage R] [--candles-csv FILE | --candles-csv S=FILE ...]
//       [--instrument FILE] [--json] [--orders FILE.csv] [--data-dir DIR]
//   Harbrook history fetch --symbol S --from T --to T [--data-dir DIR]
//
// Exit status: 0 done, 2 a command-line error (usage on standard error), 1 a
// refusal (bad input named by file and line, a configuration or contract the
// backtest cannot run, a failed download).

#include <filesystem>
#include <string>
#include <vector>

namespace harbrook::launcher {

// `args` excludes the program name and the command word(s).
int run_backtest_command(const std::vector<std::string>& args, const std::filesystem::path& executable);
int run_history_command(const std::vector<std::string>& args, const std::filesystem::path& executable);

}  // namespace harbrook::launcher
