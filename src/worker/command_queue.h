#pragma once
// runtime/commands.json: risk-lock releases queued by the console, guarded by
// runtime/commands.lock.
//
// apply_release_commands takes the lock without waiting (busy: returns false and
// leaves the queue for the next loop), applies every command whose `symbol`
// names a held trader, whose `engine_id` is this worker's and whose `at` is
// less than 60 seconds old (absent `at` counts as 0): the trader's three
// risk-lock flags are cleared, its state saved, and the main log warned
// "<symbol> 操作者已明确解除风控锁". A non-empty queue is then replaced by an
// empty array; commands not applied are discarded with it. Any other error
// (malformed file, failed save) propagates.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/json.h"

namespace spdlog {
class logger;
}

namespace harbrook {
class SymbolTrader;
}

namespace harbrook::worker {

using TraderMap = std::map<std::string, SymbolTrader*>;

bool apply_release_commands(const std::filesystem::path& account_root, const std::string& engine_id,
                            const TraderMap& traders, spdlog::logger& main_log, double now);

}  // namespace harbrook::worker
