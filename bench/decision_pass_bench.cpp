// One decision pass of one contract (SymbolTrader::trade_logic) against the
// in-process simulator on loopback, through the real signing HTTP client, with
// the pass's time split into waiting for the exchange and our own work.
//
// States:
//  BM_PassFlatOpening     flat, the pass opens layer 0 (one market order).
//  BM_PassHolding         in position, nothing to do; the price moves a little
//                         between passes (saved), the extreme stays.
//  BM_PassTakeProfitRests last layer, the combined take-profit order rests and
//                         the pass follows it (two order queries).
//  BM_PassAddingLayer     in position at layer 0, the pass adds layer 1; also
//                         for a guarded trader (guarded:1).
// The argument is the number of contracts whose records the state file holds
// (the benchmarked one and idle others): every save rewrites the whole file
// (holding also with 200, to show how a save grows with the file).
//
// Counters, seconds per pass (Google Benchmark prints m = ms, u = us):
//  wall, cpu        the pass's wall time and the calling thread's CPU time.
//  exchange_wait    wall time inside exchange calls (every ExchangeApi call is
//                   timed by a decorator around the real client).
//  sim_handling     of that, the simulator's own handling of the requests
//                   (its request hook, before/after; on the serving threads).
//  client_cpu       the calling thread's CPU inside exchange calls: request
//                   forming, signing, HTTP and parsing the answer.
//  own_wall         wall - exchange_wait: everything outside exchange calls.
//  own_cpu          the calling thread's CPU outside exchange calls.
//  state_save       wall time of the pass's state saves (read, rewrite, fsync
//                   of the file and its directory), part of own_wall;
//                   state_save_cpu its CPU part.
//  sync_cpu         the CPU of the durable replacements alone: after each pass
//                   (outside the pass's figures) the same bytes are replaced
//                   as raw durable replaces (temporary file, write, fsync,
//                   rename, directory fsync), once per save of the pass.
//  decision_cpu     cpu - sync_cpu: the pass's CPU, the client's (forming,
//                   signing, HTTP, parsing) and the forming of the saves
//                   included, the durable-save syscalls left out. The figure
//                   the pass is judged by.
//  calls, saves     exchange calls and state saves per pass; writes, the
//                   saves that wrote the file.
// The state file and logs live in BENCH_DIR (default: the system temporary
// directory); the fsync cost depends on that file system, note it with the
// numbers.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "core/documents.h"
#include "core/json.h"
#include "core/random.h"
#include "engine/engine_context.h"
#include "engine/state_file_memo.h"
#include "engine/symbol_trader.h"
#include "exchange/okx_client.h"
#include "simulator/simulator.h"

namespace {

using harbrook::ExchangeApi;
using harbrook::Json;
using harbrook::SymbolTrader;

constexpr const char* kContract = "TST-USDT-SWAP";

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Totals of one pass (nanoseconds); the simulator's part is written from its
// serving threads.
struct Meter {
  std::int64_t exchange_wall = 0;
  std::int64_t exchange_cpu = 0;
  std::int64_t save_wall = 0;
  std::int64_t save_cpu = 0;
  int calls = 0;
  int saves = 0;
  std::atomic<std::int64_t> sim_handling{0};

  void clear() {
    exchange_wall = exchange_cpu = save_wall = save_cpu = 0;
    calls = saves = 0;
    sim_handling = 0;
  }
};

// Times every call of the client it wraps.
class TimedApi : public ExchangeApi {
 public:
  TimedApi(std::unique_ptr<ExchangeApi> inner, Meter& meter) : inner_(std::move(inner)), meter_(meter) {}

#define HARBROOK_TIMED(name) \
  Json name(const Json& p) override { return timed([&] { return inner_->name(p); }); }
  HARBROOK_TIMED(place_order)
  HARBROOK_TIMED(get_order)
  HARBROOK_TIMED(cancel_order)
  HARBROOK_TIMED(amend_order)
  HARBROOK_TIMED(pending_orders)
  HARBROOK_TIMED(pending_algo_orders)
  HARBROOK_TIMED(get_algo_order)
  HARBROOK_TIMED(positions)
  HARBROOK_TIMED(positions_history)
  HARBROOK_TIMED(bills_archive)
  HARBROOK_TIMED(withdrawal_history)
  HARBROOK_TIMED(trading_balance)
  HARBROOK_TIMED(account_config)
  HARBROOK_TIMED(get_leverage)
  HARBROOK_TIMED(set_leverage)
  HARBROOK_TIMED(fills_history)
  HARBROOK_TIMED(funding_balances)
  HARBROOK_TIMED(instruments)
  HARBROOK_TIMED(candlesticks)
#undef HARBROOK_TIMED
  harbrook::CandleRows candle_rows(const Json& p) override { return timed([&] { return inner_->candle_rows(p); }); }

 private:
  template <typename Call>
  auto timed(Call call) -> decltype(call()) {
    const std::int64_t wall = wall_ns();
    const std::int64_t cpu = thread_cpu_ns();
    struct Account {
      Meter& meter;
      std::int64_t wall, cpu;
      ~Account() {
        meter.exchange_wall += wall_ns() - wall;
        meter.exchange_cpu += thread_cpu_ns() - cpu;
        ++meter.calls;
      }
    } account{meter_, wall, cpu};
    return call();
  }

  std::unique_ptr<ExchangeApi> inner_;
  Meter& meter_;
};

// The real trader with its state saves timed.
class TimedTrader : public SymbolTrader {
 public:
  TimedTrader(const harbrook::EngineContext& context, const Json& config, harbrook::ExchangeClients clients,
              Meter& meter)
      : SymbolTrader(context, kContract, config, std::move(clients)), meter_(meter) {}

  void _save_strategy_state() override {
    const std::int64_t wall = wall_ns();
    const std::int64_t cpu = thread_cpu_ns();
    SymbolTrader::_save_strategy_state();
    meter_.save_wall += wall_ns() - wall;
    meter_.save_cpu += thread_cpu_ns() - cpu;
    ++meter_.saves;
  }

 private:
  Meter& meter_;
};

using harbrook::bench::bench_base;

// No position limit and a range far above the price, so only the layers act.
Json trader_config(bool guarded = false) {
  Json config = harbrook::bench::layered_config(99999, 0);
  config["zy"] = 0.003;
  if (guarded) config["rollover_on_tp"] = true;
  return config;
}

// A worker's view of one contract: account root with real log files and a
// state file holding `contracts` records, the simulator with a plain linear
// contract, and three real clients (account, market, trade) like the engine
// set builds, each timed.
class PassFixture {
 public:
  explicit PassFixture(int contracts, bool guarded = false) : dir_(bench_base() / ("decision-pass-bench-" + harbrook::random_hex(8))) {
    std::filesystem::create_directories(dir_);
    const std::string root = dir_.string();
    setenv("HARBROOK_APP_DATA_DIR", root.c_str(), 1);
    setenv("HARBROOK_ANALYSIS_URL", "http://127.0.0.1:1", 1);
    context_.account_root = dir_;
    context_.config_path = dir_ / "orvo.json";
    context_.state_path = dir_ / "orvo_state.json";
    context_.logs = harbrook::open_engine_loggers(dir_);

    // Idle records of the other contracts, as a worker with several contracts has.
    if (contracts > 1) {
      Json document = Json::object();
      document["symbol_states"] = Json::object();
      SymbolTrader other(context_, "OTHER-USDT-SWAP", trader_config(), harbrook::ExchangeClients{});
      other.in_position = true;
      other.layer_idx = 2;
      other.fill_prices = {100.5, 99.8, 98.1};
      other.layer_highs = {101.2, 99.9, 98.4};
      const Json record = other.state_record();
      for (int i = 1; i < contracts; ++i) document["symbol_states"]["C" + std::to_string(i) + "-USDT-SWAP"] = record;
      harbrook::atomic_json(context_.state_path, document);
    }

    sim_.set_instrument(Json{{"instId", kContract}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"},
                             {"ctMult", "1"}, {"lotSz", "1"}, {"minSz", "1"}, {"tickSz", "0.01"}, {"state", "live"},
                             {"settleCcy", "USDT"}, {"lever", "100"}});
    sim_.set_price(kContract, 100);
    sim_.set_request_hook([this](const std::string&, bool after) {
      thread_local std::int64_t started = 0;
      if (!after) {
        started = wall_ns();
      } else {
        meter.sim_handling += wall_ns() - started;
      }
      return true;
    });
    // The pass's own costs are timed: the exchange's rate limits are lifted
    // (simulator and client), so no wait for the budget enters the figures.
    sim_.lift_rate_limits();
    sim_.start();
    harbrook::ClientOptions options{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1",
                                    sim_.base_url(), std::chrono::seconds(10)};
    options.rate_limits = harbrook::ClientOptions::RateLimits::kLifted;
    harbrook::ExchangeClients clients;
    clients.account_api = std::make_shared<TimedApi>(harbrook::make_exchange_client(options), meter);
    clients.market_api = std::make_shared<TimedApi>(harbrook::make_exchange_client(options), meter);
    clients.trade_api = std::make_shared<TimedApi>(harbrook::make_exchange_client(options), meter);
    trader_ = std::make_unique<TimedTrader>(context_, trader_config(guarded), std::move(clients), meter);
    trader_->instrument = sim_.instrument(kContract);
  }

  ~PassFixture() {
    trader_.reset();  // clients before their simulator
    sim_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  SymbolTrader& trader() { return *trader_; }
  okxsim::Simulator& sim() { return sim_; }

  // A pass at `price` outside the measurement (moving the trader between states).
  void step(double price) {
    sim_.set_price(kContract, price);
    trader_->trade_logic();
  }

  // Back to flat on both sides, saved.
  void flatten() {
    sim_.set_position(okxsim::kDemoAccount, kContract, "long", 0, 0);
    trader_->_reset_position_state();
    trader_->_save_strategy_state();
    sim_.clear_requests();  // the simulator's request log would grow with every pass
  }

  // One measured pass at `price`, its split added to `totals`.
  void measured_pass(double price, benchmark::State& state, Json& totals) {
    sim_.set_price(kContract, price);
    meter.clear();
    harbrook::StateFileMemo& memo = harbrook::state_file_memo(context_.state_path);
    const int skipped = memo.skipped();
    const std::int64_t wall = wall_ns();
    const std::int64_t cpu = thread_cpu_ns();
    trader_->trade_logic();
    const std::int64_t pass_cpu = thread_cpu_ns() - cpu;
    const std::int64_t pass_wall = wall_ns() - wall;
    state.SetIterationTime(static_cast<double>(pass_wall) * 1e-9);
    // The syscalls of the pass's saves: as many raw durable replaces of the
    // bytes the last save wrote as saves wrote the file (a save that would
    // change only the record's save time writes nothing).
    const int writes = meter.saves - (memo.skipped() - skipped);
    const std::string bytes = memo.text();
    const std::int64_t sync_started = thread_cpu_ns();
    for (int i = 0; i < writes; ++i) harbrook::atomic_write_text(dir_ / "raw.json", bytes);
    const std::int64_t sync_cpu = thread_cpu_ns() - sync_started;
    const auto add = [&totals](const char* key, double value) {
      totals[key] = totals.value(key, 0.0) + value;
    };
    add("wall", static_cast<double>(pass_wall));
    add("cpu", static_cast<double>(pass_cpu));
    add("exchange_wait", static_cast<double>(meter.exchange_wall));
    add("sim_handling", static_cast<double>(meter.sim_handling.load()));
    add("client_cpu", static_cast<double>(meter.exchange_cpu));
    add("own_wall", static_cast<double>(pass_wall - meter.exchange_wall));
    add("own_cpu", static_cast<double>(pass_cpu - meter.exchange_cpu));
    add("state_save", static_cast<double>(meter.save_wall));
    add("state_save_cpu", static_cast<double>(meter.save_cpu));
    add("sync_cpu", static_cast<double>(sync_cpu));
    add("writes", writes);
    add("decision_cpu", static_cast<double>(pass_cpu - sync_cpu));
    add("calls", meter.calls);
    add("saves", meter.saves);
  }

  Meter meter;

 private:
  std::filesystem::path dir_;
  harbrook::EngineContext context_;
  okxsim::Simulator sim_;
  std::unique_ptr<TimedTrader> trader_;
};

// Per-pass averages as counters; times in seconds, counts as they are.
void report(benchmark::State& state, const Json& totals) {
  for (const auto& [key, value] : totals.items()) {
    const bool count = key == "calls" || key == "saves" || key == "writes";
    state.counters[key] =
        benchmark::Counter(value.get<double>() * (count ? 1.0 : 1e-9), benchmark::Counter::kAvgIterations);
  }
}

// The pass must have done what its state is about; a benchmark of a pass that
// took another road would measure the wrong thing.
bool expect(benchmark::State& state, bool ok, const std::string& what) {
  if (!ok) state.SkipWithError(what.c_str());
  return ok;
}

void BM_PassFlatOpening(benchmark::State& state) {
  PassFixture f(static_cast<int>(state.range(0)));
  Json totals = Json::object();
  for (auto _ : state) {
    f.flatten();
    f.measured_pass(100, state, totals);
    if (!expect(state, f.trader().in_position && f.trader().layer_idx == 0, "flat pass did not open layer 0")) break;
  }
  report(state, totals);
}
BENCHMARK(BM_PassFlatOpening)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PassHolding(benchmark::State& state) {
  PassFixture f(static_cast<int>(state.range(0)));
  f.flatten();
  f.step(100);
  if (!expect(state, f.trader().in_position, "could not open layer 0")) return;
  Json totals = Json::object();
  int passes = 0;
  for (auto _ : state) {
    // A price that moves a little, as a market's does: every pass has a new
    // price to record (and from the second pass on, no new extreme).
    f.measured_pass(passes % 2 ? 100.1 : 100.12, state, totals);
    if (!expect(state, f.trader().in_position && f.trader().layer_idx == 0 && f.trader().last_error.empty(),
                "holding pass left layer 0: " + f.trader().last_error)) {
      break;
    }
    if (++passes % 1000 == 0) f.sim().clear_requests();
  }
  report(state, totals);
}
BENCHMARK(BM_PassHolding)->Arg(1)->Arg(50)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PassTakeProfitRests(benchmark::State& state) {
  PassFixture f(static_cast<int>(state.range(0)));
  f.flatten();
  // Layers at 100, 99.6 and 99.2; at 98 the combined take-profit order is placed.
  for (double price : {100.0, 99.6, 99.2, 98.0}) f.step(price);
  if (!expect(state, f.trader()._has_pending_exit_order(), "no combined take-profit order")) return;
  Json totals = Json::object();
  int passes = 0;
  for (auto _ : state) {
    f.measured_pass(98.1, state, totals);
    if (!expect(state, f.trader()._has_pending_exit_order() && f.trader().last_error.empty(),
                "take-profit order no longer followed: " + f.trader().last_error)) {
      break;
    }
    if (++passes % 1000 == 0) f.sim().clear_requests();
  }
  report(state, totals);
}
BENCHMARK(BM_PassTakeProfitRests)->Arg(1)->Arg(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Also a guarded trader (rollover_on_tp): its market orders are written to the
// execution guard before sending and confirmed from the exchange after.
void BM_PassAddingLayer(benchmark::State& state) {
  PassFixture f(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (!expect(state, f.trader().guarded_inventory() == (state.range(1) != 0), "trader not guarded as asked")) return;
  Json totals = Json::object();
  for (auto _ : state) {
    f.flatten();
    f.step(100);
    f.measured_pass(99.6, state, totals);
    if (!expect(state, f.trader().layer_idx == 1, "pass did not add layer 1: " + f.trader().last_error)) break;
  }
  report(state, totals);
}
BENCHMARK(BM_PassAddingLayer)
    ->ArgsProduct({{1, 50}, {0, 1}})
    ->ArgNames({"", "guarded"})
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
