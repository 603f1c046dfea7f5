#pragma once
// The hidden worker mode: `<executable> --worker --mode <demo|live>`, started
// by the console with ORVO_ACCOUNT_ROOT set. The data-directory steps of the
// launcher never run for it.
//
// run_worker_mode raises UsageError when ORVO_ACCOUNT_ROOT is absent or empty;
// otherwise it hands the worker the argument list `<executable> --mode <mode>`
// (so that the worker's own parsing sees only --mode), followed by
// `--loop-pause <seconds>` when a test asked for a shorter pause, and returns
// the process exit status.

#include <filesystem>
#include <optional>
#include <string>

namespace harbrook::launcher {

int run_worker_mode(const std::filesystem::path& executable, const std::string& mode,
                    std::optional<double> loop_pause = std::nullopt);

}  // namespace harbrook::launcher
