// Strategy state saves: one read and one atomic (fsync'd) write of the whole
// state document, with 1, 10 and 100 contracts' records in it.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/random.h"
#include "engine/engine_context.h"
#include "engine/symbol_trader.h"

namespace {

using harbrook::EngineContext;
using harbrook::Json;
using harbrook::SymbolTrader;

Json bench_config() {
  return harbrook::parse_json(R"({
    "leverage": 10, "entrading": true, "dkcs": "long", "sz": 1, "cwsx": 1000,
    "kdjgd": 1, "kdjgu": 2, "zsd": 0, "zsk": 0, "zy": 0.0033, "sjjg": 3800, "jgjd": 2,
    "htxx": 1.1, "xs1": 0.001,
    "martingale": {"n": 3, "k": 3, "start": 1, "intervals": [0.0033, 0.0033, 0.01], "tp_ratio": 0.0033}
  })");
}

void BM_StateSave(benchmark::State& state) {
  const int contracts = static_cast<int>(state.range(0));
  const auto dir = std::filesystem::temp_directory_path() / ("engine-bench-" + harbrook::random_hex(8));
  std::filesystem::create_directories(dir);
  EngineContext context;
  context.account_root = dir;
  context.config_path = dir / "orvo.json";
  context.state_path = dir / "orvo_state.json";
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  context.logs.main = std::make_shared<spdlog::logger>("bench.main", sink);
  context.logs.trade = context.logs.stop = context.logs.main;
  context.logs.error = std::make_shared<spdlog::logger>("bench.error", sink);

  std::vector<std::unique_ptr<SymbolTrader>> traders;
  for (int i = 0; i < contracts; ++i) {
    auto t = std::make_unique<SymbolTrader>(context, "C" + std::to_string(i) + "-USDT-SWAP", bench_config(),
                                            harbrook::ExchangeClients{});
    // A trader in a cycle carries a realistic record.
    t->in_position = true;
    t->layer_idx = 2;
    t->fill_prices = {100.5, 99.8, 98.1};
    t->layer_highs = {101.2, 99.9, 98.4};
    t->_save_strategy_state();
    traders.push_back(std::move(t));
  }
  SymbolTrader& last = *traders.back();
  for (auto _ : state) last._save_strategy_state();
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(context.state_path));
  traders.clear();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateSave)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
