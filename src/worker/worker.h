#pragma once
// The trading worker of one account root and one mode.
//
// run_worker holds runtime/worker.lock for its whole life (a busy lock ends it
// at once with the busy message on standard error and status 1, writing
// nothing), checks its preconditions once, then loops over the engine set's
// contracts until a maintenance stop, SIGINT (or SIGTERM) or a failure:
//   maintenance stop -> phase "stopped", "已按维护请求停止；交易所已有仓位及挂单保留，策略管理已暂停"
//   SIGINT, SIGTERM  -> phase "stopped", "交易引擎已退出；请在交易所核对现有仓位及委托"
//   any other error  -> phase "failed", its message
// Each ending publishes the telemetry one last time, releases the lock and
// returns 0. Nothing on the exchange is ever cancelled or closed here.
//
// Each visit of a contract runs the per-contract step: the startup gate until
// the contract has passed it while active, then the trader's decision pass
// (startup_gate.h, process_symbol). The step is the ProcessSymbol seam, so that
// tests can put their own in its place; an error of the step is recorded on the
// contract's row and the contract is gated again at its next visit.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/flotilla.h"

namespace harbrook::worker {

// Contract -> the trader object that last passed the startup gate while active.
using ReadyMap = std::map<std::string, std::shared_ptr<SymbolTrader>>;

// One visit of a contract: (trader, instrument map, public client, ready map).
using ProcessSymbol = std::function<void(const std::shared_ptr<SymbolTrader>&, Json& instruments,
                                         ExchangeApi& public_client, ReadyMap& ready)>;

struct WorkerOptions {
  std::filesystem::path account_root;
  std::string mode = "demo";
  std::string account_id = "default";
  ProcessSymbol process_symbol;  // null: the startup gate and decision pass
  // Exchange clients of the engine and the public-data client; null: the real
  // OKX client factory (HARBROOK_OKX_BASE_URL applies).
  std::function<ExchangeClients(const EngineContext&)> make_clients;
  std::function<std::shared_ptr<ExchangeApi>(const EngineContext&)> make_public_client;
  // Account identity binding (account id, mode, uid or null); null: the
  // installation's registry.
  std::function<void(const std::string&, const std::string&, const Json&)> bind_identity;
  double loop_pause_seconds = 3;
  // Pauses before each further attempt of a start-up read (account mode,
  // instruments) that failed in passing; about a minute in all.
  std::vector<double> startup_retry_seconds = {2, 4, 8, 16, 30};
  double account_refresh_seconds = 20;
};

int run_worker(const WorkerOptions& options);

}  // namespace harbrook::worker
