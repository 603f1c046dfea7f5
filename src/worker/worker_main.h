#pragma once
// Entry of the hidden worker mode. `args` is the argument list the launcher
// rewrote to `<executable> --mode <mode>`; the account root comes from
// ORVO_ACCOUNT_ROOT. Returns when the worker has ended (the launcher then exits 0).
// `--loop-pause <seconds>` (below the standard 3) shortens the pause between
// loops, for test runs against the loopback simulator. It is an argument, not
// an environment variable, so that nothing in an account's .env can set it.

#include <string>
#include <vector>

namespace harbrook::worker {

int worker_main(const std::vector<std::string>& args);

}  // namespace harbrook::worker
