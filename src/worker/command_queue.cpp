#include "worker/command_queue.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/log_files.h"
#include "engine/symbol_trader.h"

namespace harbrook::worker {
namespace {

constexpr size_t kNoticesKept = 20;

std::string local_time_text(double epoch) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(epoch));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

std::string release_of_another_run_text(const std::string& symbol, double asked_at) {
  return fmt::format("{} 解除风控锁请求（提交于 {}）属于已结束的引擎运行，未应用；如仍需解除请重新提交", symbol,
                     local_time_text(asked_at));
}

bool apply_release_commands(const std::filesystem::path& account_root, const std::string& engine_id,
                            const TraderMap& traders, spdlog::logger& main_log, double now, Json& notices) {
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
    const Json symbol = command.is_object() ? command.value("symbol", Json()) : Json();
    const Json target = command.is_object() ? command.value("engine_id", Json()) : Json();
    const Json at = command.is_object() ? command.value("at", Json()) : Json();
    // Without the time of the request there is no telling which run it was
    // meant for, nor whether the operator still means it.
    if (!symbol.is_string() || !target.is_string() || !at.is_number() || !(at.get<double>() > 0)) {
      log_warning(main_log, "解除风控锁命令格式无效，已丢弃: " + inline_json(command));
      continue;
    }
    const std::string name = symbol.get<std::string>();
    if (target.get<std::string>() != engine_id) {
      const std::string text = release_of_another_run_text(name, at.get<double>());
      log_warning(main_log, text);
      if (!notices.is_array()) notices = Json::array();
      notices.push_back(Json{{"id", command.value("id", Json(""))},
                             {"symbol", name},
                             {"at", at},
                             {"noted_at", now},
                             {"message", text}});
      while (notices.size() > kNoticesKept) notices.erase(notices.begin());
      continue;
    }
    auto it = traders.find(name);
    if (it == traders.end() || it->second == nullptr) {
      log_warning(main_log, fmt::format("{} 解除风控锁请求未应用：该交易对已不在当前策略集合中", name));
      continue;
    }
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
