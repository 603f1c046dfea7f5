#pragma once
// Entry of the hidden worker mode. `args` is the argument list the launcher
// rewrote to `<executable> --mode <mode>`; the account root comes from
// ORVO_ACCOUNT_ROOT. Returns when the worker has ended (the launcher then exits 0).
// HARBROOK_WORKER_LOOP_PAUSE (seconds, below the standard 3) shortens the pause
// between loops, for runs against the loopback simulator.

#include <string>
#include <vector>

namespace harbrook::worker {

int worker_main(const std::vector<std::string>& args);

}  // namespace harbrook::worker
