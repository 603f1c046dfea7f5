// The backtest: a year of 1-minute candles of one contract through the real
// trader (525,600 decision passes over the replay exchange), and a sweep of 64
// combinations run one after another against the same sweep on every core.
//
//  BM_BacktestYear       one run, single thread; counters: passes per second,
//                        orders of the run.
//  BM_Sweep/threads      64 combinations (martingale.k x zy x intervals scaled,
//                        4 x 4 x 4) over 7 days each; /1 is one after another,
//                        /0 one thread per core. Compare the two wall times
//                        for the speed-up (counter `combinations`).
//
// The history is a seeded random walk of the log price (0.07 % per minute,
// pulled back gently to 100) with highs and lows a little beyond open and
// close, on a linear contract (face value 1, lot 1, tick 0.01).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "backtest/backtest.h"
#include "backtest/sweep.h"
#include "bench_support.h"

namespace {

using namespace harbrook;
using namespace harbrook::backtest;

constexpr const char* kContract = "TST-USDT-SWAP";

MarketData history(size_t minutes) {
  MarketData m;
  m.inst_id = kContract;
  m.instrument = Json{{"instId", kContract}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"},
                      {"ctMult", "1"},       {"ctValCcy", "TST"},   {"lotSz", "1"},        {"minSz", "1"},
                      {"tickSz", "0.01"},    {"state", "live"},     {"settleCcy", "USDT"}, {"lever", "100"}};
  std::mt19937_64 engine(42);
  std::normal_distribution<double> normal(0, 1);
  double price = 100;
  const std::int64_t start = 1672531200000;  // 2023-01-01
  m.candles.reserve(minutes);
  for (size_t i = 0; i < minutes; ++i) {
    const double open = price;
    const double pull = 0.0005 * (std::log(100.0) - std::log(open)) / 60;
    price = std::max(0.01, std::round(open * std::exp(pull + 0.0007 * normal(engine)) * 100) / 100);
    const double high = std::round(std::max(open, price) * (1 + 0.0003 * std::fabs(normal(engine))) * 100) / 100;
    const double low = std::round(std::min(open, price) * (1 - 0.0003 * std::fabs(normal(engine))) * 100) / 100;
    m.candles.push_back(Candle{start + static_cast<std::int64_t>(i) * kMinuteMs, open, std::max(high, std::max(open, price)),
                               std::min(low, std::min(open, price)), price, 10, 10, 1000});
  }
  return m;
}

Json contract_config() {
  Json config = bench::layered_config(99999, 0);
  config["zy"] = 0.003;
  config["sjjg"] = 600;
  return config;
}

Json document_of(const Json& config) { return Json{{"symbol_delay", 0.5}, {"symbols", {{kContract, config}}}}; }

void BM_BacktestYear(benchmark::State& state) {
  const MarketData year = history(525600);
  int orders = 0;
  for (auto _ : state) {
    std::vector<MarketData> markets{year};
    const BacktestResult r = run_backtest(document_of(contract_config()), std::move(markets), BacktestOptions{});
    orders = static_cast<int>(r.orders.size());
  }
  state.counters["passes"] = benchmark::Counter(525600.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["orders"] = orders;
}
BENCHMARK(BM_BacktestYear)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Sweep(benchmark::State& state) {
  const std::vector<MarketData> markets{history(7 * 1440)};
  std::vector<SweepParameter> parameters{
      {"martingale.k", {Json(2), Json(2.5), Json(3), Json(3.5)}},
      {"zy", {Json(0.002), Json(0.003), Json(0.004), Json(0.005)}},
      {"martingale.intervals", {Json(0.75), Json(1.0), Json(1.5), Json(2.0)}}};
  const unsigned threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::vector<SweepRow> rows = sweep_rows(contract_config(), parameters);
    run_sweep(document_of(contract_config()), kContract, markets, rows, BacktestOptions{}, threads);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["combinations"] = 64;
  state.counters["threads"] = threads ? threads : std::thread::hardware_concurrency();
}
BENCHMARK(BM_Sweep)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
