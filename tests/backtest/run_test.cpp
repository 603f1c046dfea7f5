// A backtest run in process: the traders' seams (history clock, state in
// memory, nothing written), the configuration forms it accepts and refuses,
// and the one read it answers itself.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "backtest/backtest.h"
#include "core/clock.h"
#include "engine/engine_context.h"
#include "testing/temp_dir.h"
#include "testing/worker/layered_config.h"
#include "testing/worker/worker_root.h"

namespace harbrook::backtest {
namespace {

constexpr const char* kContract = "TST-USDT-SWAP";
constexpr std::int64_t kStart = 1699999200000;

MarketData walk(size_t minutes, unsigned seed) {
  MarketData m;
  m.inst_id = kContract;
  m.instrument = testing::linear_test_contract(kContract);
  std::mt19937 engine(seed);
  std::normal_distribution<double> step(0, 0.0015);
  double price = 100;
  for (size_t i = 0; i < minutes; ++i) {
    const double open = price;
    price = std::round(price * std::exp(step(engine)) * 100) / 100;
    m.candles.push_back(Candle{kStart + static_cast<std::int64_t>(i) * kMinuteMs, open,
                               std::max(open, price) + 0.02, std::min(open, price) - 0.02, price, 1, 1, 1});
  }
  return m;
}

Json document(const Json& config = testing::layered_test_config({{"sjjg", 600}})) {
  return Json{{"symbol_delay", 0.5}, {"symbols", {{kContract, config}}}};
}

BacktestResult run(const Json& doc, MarketData m, BacktestOptions options = {}) {
  std::vector<MarketData> markets;
  markets.push_back(std::move(m));
  return run_backtest(doc, std::move(markets), options);
}

TEST(BacktestRunTest, TradersLiveOnTheHistoryClockAndWriteNothing) {
  testing::TempDir root;
  ::setenv("ORVO_ACCOUNT_ROOT", root.path().c_str(), 1);
  ::setenv("HARBROOK_APP_DATA_DIR", root.path().c_str(), 1);
  const double before = epoch_seconds();
  const BacktestResult r = run(document(), walk(3000, 1));
  ASSERT_GT(r.orders.size(), 10u);
  // Orders are stamped with history time, the minute's last second.
  EXPECT_EQ(r.orders.front().time, kStart + 59000);
  for (const auto& o : r.orders) EXPECT_EQ((o.time - kStart) % kMinuteMs, 59000);
  // The sleep after a combined take profit (sjjg 600 s) is history time too:
  // no new cycle opens within ten minutes of its fill.
  std::int64_t flat_since = -1;
  int pauses = 0;
  for (const auto& o : r.orders) {
    if (o.opening && o.layer == 0 && flat_since >= 0) {
      EXPECT_GE(o.time - flat_since, 600000) << orders_csv(r);
      ++pauses;
    }
    flat_since = !o.opening && o.fill_time && o.ord_type == "limit" ? o.fill_time : -1;
  }
  EXPECT_GT(pauses, 0);
  // This thread's clock is the machine's again.
  EXPECT_GE(epoch_seconds(), before);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
  EXPECT_EQ(r.minutes, 3000u);
  EXPECT_EQ(r.from, kStart);
  EXPECT_EQ(r.to, kStart + 3000 * kMinuteMs);
}

// Every order of the strategy is its own, so the ledger's scan for foreign
// entries can only find nothing: answering it without the fills history
// leaves the run exactly as it is with the real scan.
TEST(BacktestRunTest, AnsweringTheBalancedScanChangesNothing) {
  BacktestOptions exact;
  exact.exact_ledger_scans = true;
  const BacktestResult fast = run(document(), walk(4000, 2));
  const BacktestResult real = run(document(), walk(4000, 2), exact);
  ASSERT_GT(fast.orders.size(), 20u);
  EXPECT_EQ(summary_json(fast), summary_json(real));
  EXPECT_EQ(orders_csv(fast), orders_csv(real));
}

TEST(BacktestRunTest, ConfigurationFormsAndRefusals) {
  // An export document carries the configuration under `config`; a named
  // contract trades although its entrading switch is off.
  Json exported{{"format", "Harbrook.symbols"},
                {"schema_version", 1},
                {"config", document(testing::layered_test_config({{"entrading", false}}))}};
  const BacktestResult r = run(configuration_of(exported), walk(500, 3));
  EXPECT_GT(r.per_symbol.at(kContract).orders, 0);

  struct Case {
    const char* name;
    Json doc;
    std::string message;
  } cases[] = {
      {"not listed", Json{{"symbol_delay", 0.5}, {"symbols", {{"OTHER-USDT-SWAP", testing::layered_test_config()}}}},
       "TST-USDT-SWAP 不在配置中"},
      {"analysis", document(testing::layered_test_config({{"analysis_source", "ai"}})), "analysis_source=ai"},
      {"invalid", document(testing::layered_test_config({{"sz", -1}})), "配置无效"},
  };
  for (const Case& c : cases) {
    try {
      run(c.doc, walk(10, 4));
      ADD_FAILURE() << c.name;
    } catch (const BacktestRefusal& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // The instrument check of the worker: a tick that does not divide jgjd's step.
  MarketData coarse = walk(10, 5);
  coarse.instrument["tickSz"] = "0.05";
  try {
    run(document(testing::layered_test_config({{"jgjd", 2}})), coarse);
    ADD_FAILURE() << "tick";
  } catch (const BacktestRefusal& e) {
    EXPECT_NE(std::string(e.what()).find("价格精度不匹配 tickSz=0.05"), std::string::npos) << e.what();
  }
}

// A stop loss at the position limit closes the ladder, sets the side's lock
// and the trading lock, and nothing opens again in the run.
TEST(BacktestRunTest, StopLossAndRiskLocksAreCounted) {
  MarketData m;
  m.inst_id = kContract;
  m.instrument = testing::linear_test_contract(kContract);
  const std::vector<double> path{100, 99.6, 99.2, 99.3, 99.3, 100, 100};
  for (size_t i = 0; i < path.size(); ++i) {
    m.candles.push_back(Candle{kStart + static_cast<std::int64_t>(i) * kMinuteMs, path[i], path[i], path[i], path[i]});
  }
  // Layers 1 + 3 + 9 = 13 contracts: at 99.2 the stop price 99.4 is below but
  // 4 contracts are far from cwsx 1290, so layer 2 is added (1289.6); at 99.3
  // the 13 contracts hold 1290.9: the stop loss closes them.
  const BacktestResult r = run(document(testing::layered_test_config({{"cwsx", 1290}, {"zsd", 99.4}, {"sjjg", 0},
                                                                       {"shrink_to_limit", false}})),
                               std::move(m));
  const SymbolSummary& s = r.per_symbol.at(kContract);
  EXPECT_EQ(s.stop_losses, 1) << orders_csv(r);
  EXPECT_EQ(s.risk_locks, 2);
  EXPECT_EQ(s.cycles, 1);
  EXPECT_EQ(s.take_profits, 0);
  EXPECT_EQ(r.orders.back().side, "sell");
  EXPECT_EQ(r.orders.back().layer, -1);
}

}  // namespace
}  // namespace harbrook::backtest

namespace harbrook::backtest {
namespace {

// A run stops at the next minute once it is cancelled, and says so.
TEST(BacktestRunTest, CancelledRunStopsAndSaysSo) {
  std::atomic<bool> cancel{false};
  BacktestOptions options;
  options.cancel = &cancel;
  size_t reported = 0;
  options.progress = [&](size_t done, size_t) {
    reported = done;
    if (done >= 100) cancel = true;
  };
  const BacktestResult r = run(document(), walk(5000, 6), options);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(summary_json(r)["cancelled"], true);
  EXPECT_LT(reported, 5000u);
}

}  // namespace
}  // namespace harbrook::backtest
