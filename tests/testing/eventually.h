#pragma once
// Polling for tests that watch another process or thread: try a condition
// again and again until it holds or a time limit passes.

#include <chrono>
#include <functional>

namespace harbrook::testing {

// Tries `done` every `interval` until it holds (true) or `limit` has passed
// (false). An exception from `done` (a document caught while being replaced)
// counts as "not yet". `give_up`, when given, is asked after each try that did
// not hold; once it says true the wait ends at once with false (the watched
// process has ended, say).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                const std::function<bool()>& give_up = nullptr);

}  // namespace harbrook::testing
