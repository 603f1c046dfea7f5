#include "worker/command_queue.h"

#include <spdlog/spdlog.h>

#include "core/log_files.h"

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "engine/symbol_trader.h"

namespace harbrook::worker {

bool apply_release_commands(const std::filesystem::path& account_root, const std::string& engine_id,
                            const TraderMap& traders, spdlog::logger& main_log, double now) {
  const auto runtime = account_root / "runtime";
  FileLock lock(runtime / "commands.lock");
  try {
    lock.acquire();
  } catch (const BusyError&) {
    return false;
  }
  const auto path = runtime / "commands.json";
  const Json queue = read_json(path, Json::array());
  if (!queue.is_array()) throw ConflictError("风控解除命令队列格式无效");
  for (const Json& command : queue) {
    if (!command.is_object()) continue;
    const Json symbol = command.value("symbol", Json());
    const Json target = command.value("engine_id", Json());
    if (!symbol.is_string() || !target.is_string() || target.get<std::string>() != engine_id) continue;
    auto it = traders.find(symbol.get<std::string>());
    if (it == traders.end() || it->second == nullptr) continue;
    const Json at = command.value("at", Json(0));
    const double asked = at.is_number() ? at.get<double>() : 0;
    if (!(now - asked < 60)) continue;
    SymbolTrader& trader = *it->second;
    trader.stop_block_long = false;
    trader.stop_block_short = false;
    trader.stop_trade_blocked = false;
    trader._save_strategy_state();
    log_warning(main_log, fmt::format("{} 操作者已明确解除风控锁", trader.symbol));
  }
  if (!queue.empty()) atomic_json(path, Json::array());
  return true;
}

}  // namespace harbrook::worker
