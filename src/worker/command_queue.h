#pragma once
// runtime/commands.json: risk-lock releases queued by the console, guarded by
// runtime/commands.lock.
//
// apply_release_commands takes the lock without waiting (busy: returns false and
// leaves the queue for the next check), and applies every command whose
// `symbol` names a held trader and whose `engine_id` is this worker's: the
// trader's three risk-lock flags are cleared, its state saved, and the main log
// warned "<symbol> 操作者已明确解除风控锁". The worker checks the queue before
// every contract it visits, so a release the console accepted is applied within
// one contract's visit, however long the whole loop takes; a command of this
// engine therefore never expires. A non-empty queue is then replaced by an
// empty array. A command that cannot be applied (addressed to an earlier run
// of the engine, for a contract no longer held, or malformed) is discarded,
// with a warning in the main log; a release of an earlier run is also added
// to `notices` (the telemetry's `release_notices`, newest last, the last 20
// kept) so that the console can say it was not applied. Any other error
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

// Releases the console queued for an engine run that has since ended:
// "<symbol> 解除风控锁请求（提交于 <local time>）属于已结束的引擎运行，未应用；如仍需解除请重新提交".
std::string release_of_another_run_text(const std::string& symbol, double asked_at);

bool apply_release_commands(const std::filesystem::path& account_root, const std::string& engine_id,
                            const TraderMap& traders, spdlog::logger& main_log, double now, Json& notices);

}  // namespace harbrook::worker
