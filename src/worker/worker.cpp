#include "worker/worker.h"

#include <spdlog/spdlog.h>

#include "core/log_files.h"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "core/clock.h"
#include "core/config_schema.h"
#include "core/contract_id.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/random.h"
#include "core/roots.h"
#include "engine/strategy_state.h"
#include "exchange/account_identity.h"
#include "exchange/envelope.h"
#include "exchange/okx_client.h"
#include "worker/account_snapshot.h"
#include "worker/checked.h"
#include "worker/command_queue.h"
#include "worker/interrupt.h"
#include "worker/maintenance_stop.h"
#include "worker/repeated_errors.h"
#include "worker/startup_gate.h"
#include "worker/telemetry.h"

namespace harbrook::worker {
namespace {

namespace fs = std::filesystem;

double monotonic_seconds() { return current_clock().monotonic(); }

// One worker run after the lock is held: the start checks and the loop.
class WorkerRun {
 public:
  WorkerRun(const WorkerOptions& options, fs::path root, Json& telemetry, TelemetryWriter& writer)
      : options_(options), root_(std::move(root)), telemetry_(telemetry), writer_(writer) {}

  void start();
  [[noreturn]] void loop();

 private:
  void stop_point() {
    check_interrupt();
    check_maintenance_stop(root_, telemetry_);
  }
  void publish_now() { writer_.publish(root_, telemetry_, epoch_seconds()); }
  void forget_dropped();
  // One start-up read through `checked`, tried again after passing failures
  // (no answer, rate limit, a busy or briefly unavailable service, malformed
  // data) with the pauses of startup_retry_seconds; while it waits, the
  // telemetry's `error` says what failed and when it tries again.
  Json startup_read(const std::string& action, const std::function<Json()>& read);
  // Risk-lock releases the console queued (command_queue.h); any release
  // notices go into the telemetry.
  void apply_commands();
  void visit(const std::shared_ptr<SymbolTrader>& listed);

  const WorkerOptions& options_;
  fs::path root_;
  Json& telemetry_;
  TelemetryWriter& writer_;
  EngineContext context_;
  std::unique_ptr<Flotilla> engine_;
  std::shared_ptr<ExchangeApi> public_client_;
  Json instruments_ = Json::object();
  ReadyMap ready_;
  // error.log lines of contracts that fail the same way at every visit.
  RepeatedErrors repeated_errors_;
};

void WorkerRun::start() {
  context_ = load_engine_context(root_);
  check_interrupt();
  if (!context_.has_credentials()) throw ConflictError("缺少对应环境的交易所凭据");

  if (!fs::exists(context_.config_path)) throw ConflictError("缺少策略配置文件 orvo.json，无法启动");
  const Json document = read_json(context_.config_path);
  validate_config(document);

  ExchangeClients clients = options_.make_clients ? options_.make_clients(context_) : make_engine_clients(context_);
  engine_ = std::make_unique<Flotilla>(context_, std::move(clients));
  if (engine_->symbol_traders().empty()) throw ConflictError("没有成功加载交易对");
  std::set<std::string> configured;
  for (auto it = document["symbols"].begin(); it != document["symbols"].end(); ++it) configured.insert(it.key());
  const auto held = engine_->symbols();
  if (std::set<std::string>(held.begin(), held.end()) != configured) {
    throw ConflictError("部分交易对状态加载失败，禁止启动不完整的策略集合");
  }
  check_interrupt();

  const Json account =
      startup_read("读取账户模式", [&] { return engine_->AccountAPI().account_config(Json::object()); });
  const Json first = account.empty() ? Json::object() : account[0];
  const Json uid = first.contains("uid") ? first["uid"] : Json();
  if (options_.bind_identity) {
    options_.bind_identity(options_.account_id, options_.mode, uid);
  } else {
    bind_identity(options_.account_id, options_.mode, uid);
  }
  if (first.value("posMode", Json()) != Json("long_short_mode")) {
    throw ConflictError("当前策略要求双向持仓模式（long_short_mode），请先在 OKX 核对账户模式");
  }

  if (options_.make_public_client) {
    public_client_ = options_.make_public_client(context_);
  } else {
    ClientOptions public_options;
    public_options.flag = context_.flag;
    public_options.base_url = context_.base_url;
    public_client_ = make_exchange_client(public_options);
  }
  Json ids = Json::array();
  for (const auto& key : configured) ids.push_back(key);
  for (const std::string& type : contract_types(ids)) {
    check_interrupt();
    Json rows = startup_read("读取合约规格", [&] { return public_client_->instruments(Json{{"instType", type}}); });
    // The rows move into the map: the catalog of every instrument is held once.
    for (Json& row : rows) {
      if (row.contains("instId") && row["instId"].is_string()) {
        const std::string id = row["instId"].get<std::string>();
        instruments_[id] = std::move(row);
      }
    }
  }

  telemetry_["phase"] = "running";
  publish_now();
}

// Whether a start-up read failed in a way that passes: the exchange's rate
// limit, a service that is busy, briefly unavailable or timed out on its side,
// or an answer whose data came back malformed. Anything else the exchange says
// (a refused key, a bad signature, a missing permission) stays as it is.
bool passing_refusal(const Json& answer) {
  static const std::set<std::string> passing = {"0", "50001", "50004", "50011", "50013", "50026", "50061"};
  return answer.is_object() && passing.count(answer_code(answer)) > 0;
}

Json WorkerRun::startup_read(const std::string& action, const std::function<Json()>& read) {
  const std::vector<double>& delays = options_.startup_retry_seconds;
  for (size_t attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    std::string reason;
    try {
      Json answer = read();
      try {
        // The data moves out of the answer (checked refuses before it moves
        // anything, so a refused answer is still whole below).
        Json data = checked(std::move(answer), action);
        if (attempt > 0) {
          telemetry_["error"] = "";
          publish_now();
        }
        return data;
      } catch (const ConflictError& refusal) {
        if (!passing_refusal(answer)) throw;
        failure = std::current_exception();
        reason = refusal.what();
      }
    } catch (const ExchangeError& lost) {
      // No answer at all: a time-out, a broken connection, a body that is not JSON.
      failure = std::current_exception();
      reason = action + "失败：" + lost.what();
    }
    if (attempt >= delays.size()) std::rethrow_exception(failure);
    const double delay = delays[attempt];
    telemetry_["error"] = fmt::format("{}；{:g} 秒后第 {} 次重试（最多 {} 次），仍失败则停止启动", reason, delay,
                                      attempt + 1, delays.size());
    log_warning(*context_.logs.main, telemetry_["error"].get<std::string>());
    publish_now();
    // Stop requests and SIGINT end the wait.
    const double until = monotonic_seconds() + delay;
    for (double left = delay; left > 0; left = until - monotonic_seconds()) {
      stop_point();
      interruptible_sleep(std::min(left, 0.5));
    }
  }
}

void WorkerRun::forget_dropped() {
  Json& rows = telemetry_["symbols"];
  Json kept = Json::object();
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (engine_->trader(it.key())) kept[it.key()] = it.value();
  }
  rows = kept;
  for (auto it = ready_.begin(); it != ready_.end();) {
    if (engine_->trader(it->first) != it->second) {
      it = ready_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerRun::apply_commands() {
  TraderMap held;
  for (const auto& t : engine_->symbol_traders()) held[t->symbol] = t.get();
  const Json before = telemetry_.value("release_notices", Json::array());
  Json notices = before;
  apply_release_commands(root_, telemetry_["engine_id"].get<std::string>(), held, *context_.logs.main,
                         epoch_seconds(), notices);
  // The field appears with the first notice.
  if (notices != before) telemetry_["release_notices"] = notices;
}

void WorkerRun::visit(const std::shared_ptr<SymbolTrader>& listed) {
  stop_point();
  engine_->load_config();
  const std::shared_ptr<SymbolTrader> trader = engine_->trader(listed->symbol);
  if (!trader) return;
  // Releases queued since the last check apply before the contract is visited.
  apply_commands();
  // Only positions read in this visit stand beside its error.
  trader->checked_positions = Json();
  const std::string symbol = trader->symbol;
  try {
    if (options_.process_symbol) {
      options_.process_symbol(trader, instruments_, *public_client_, ready_);
    } else {
      process_symbol(trader, instruments_, *public_client_, ready_);
    }
  } catch (const std::exception& e) {
    trader->last_error = e.what();
    int left_out = 0;
    if (repeated_errors_.due(symbol, trader->last_error, monotonic_seconds(), left_out)) {
      const std::string line =
          left_out > 0 ? fmt::format("{} 本轮处理失败（同一错误此前又出现 {} 次，未逐次记录）", symbol, left_out)
                       : symbol + " 本轮处理失败";
      log_error_details(*context_.logs.error, line, e);
    }
  } catch (...) {
    trader->last_error = symbol + " 本轮处理失败：未知错误";
    int left_out = 0;
    if (repeated_errors_.due(symbol, trader->last_error, monotonic_seconds(), left_out)) {
      log_error(*context_.logs.error, trader->last_error);
    }
  }
  if (trader->last_error.empty()) repeated_errors_.clear(symbol);
  const double now = epoch_seconds();
  Json& rows = telemetry_["symbols"];
  const Json previous = rows.contains(symbol) ? rows[symbol] : Json();
  auto ready = ready_.find(symbol);
  const bool blocked = !trader->last_error.empty() && (ready == ready_.end() || ready->second != trader);
  writer_.set_row(telemetry_, symbol, telemetry_row(*trader, previous, blocked, now));
  writer_.publish(root_, telemetry_, now);
  interruptible_sleep(engine_->symbol_delay());
}

void WorkerRun::loop() {
  double last_refresh = -1e18;
  while (true) {
    stop_point();
    const double began = monotonic_seconds();
    engine_->load_config();
    forget_dropped();

    apply_commands();

    const auto listed = engine_->symbol_traders();
    for (const auto& trader : listed) visit(trader);

    if (monotonic_seconds() - last_refresh >= options_.account_refresh_seconds) {
      last_refresh = monotonic_seconds();
      refresh_account(telemetry_, engine_->AccountAPI(), engine_->TradeApi(), epoch_seconds());
      writer_.account_changed();
    }
    telemetry_["cycle_seconds"] = std::round((monotonic_seconds() - began) * 100) / 100;
    publish_now();
    interruptible_sleep(options_.loop_pause_seconds);
  }
}

}  // namespace

int run_worker(const WorkerOptions& options) {
  const fs::path root = resolved_path(options.account_root);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "账户目录不存在: " << root.string() << std::endl;
    return 1;
  }
  fs::create_directories(root / "runtime");
  FileLock lock(root / "runtime" / "worker.lock");
  try {
    lock.acquire();
  } catch (const BusyError& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  install_interrupt_handler();

  ::setenv("OKX_FLAG", options.mode == "demo" ? "1" : "0", 1);
  ::setenv("ORVO_STATE_FILE", state_file_for_mode(root, options.mode).c_str(), 1);
  Json telemetry = new_telemetry(options.mode, random_hex(24), static_cast<long long>(::getpid()), epoch_seconds());
  int status = 0;
  TelemetryWriter writer;
  try {
    writer.publish(root, telemetry, epoch_seconds());
    WorkerRun run(options, root, telemetry, writer);
    try {
      run.start();
      run.loop();
    } catch (const MaintenanceStop&) {
      telemetry["phase"] = "stopped";
      telemetry["error"] = "已按维护请求停止；交易所已有仓位及挂单保留，策略管理已暂停";
    } catch (const Interrupted&) {
      telemetry["phase"] = "stopped";
      telemetry["error"] = "交易引擎已退出；请在交易所核对现有仓位及委托";
    } catch (const std::exception& e) {
      telemetry["phase"] = "failed";
      telemetry["error"] = e.what();
    }
    writer.publish(root, telemetry, epoch_seconds());
  } catch (const std::exception& e) {
    // Publishing itself failed: nothing more can be reported through the file.
    std::cerr << "写入运行状态失败: " << e.what() << std::endl;
    status = 1;
  }
  lock.release();
  return status;
}

}  // namespace harbrook::worker
