// Sweeps: combinations, parameter paths, the Pareto front, and parallel runs
// that give what runs one after another give.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "backtest/sweep.h"
#include "testing/worker/layered_config.h"
#include "testing/worker/worker_root.h"

namespace harbrook::backtest {
namespace {

constexpr const char* kContract = "TST-USDT-SWAP";

TEST(SweepTest, CombinationsAndParameterPaths) {
  const Json config = testing::layered_test_config();
  const auto rows = sweep_rows(config, {{"martingale.n", {Json(2), Json(4)}},
                                        {"martingale.intervals", {Json(2)}},
                                        {"zy", {Json(0.001), Json(0.002), Json(0.003)}}});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].values, (Json{{"martingale.n", 2}, {"martingale.intervals", 2}, {"zy", 0.001}}));
  EXPECT_EQ(rows[5].values, (Json{{"martingale.n", 4}, {"martingale.intervals", 2}, {"zy", 0.003}}));
  EXPECT_EQ(rows[0].config["martingale"]["intervals"], Json::array({0.0066, 0.0066}));
  EXPECT_EQ(rows[5].config["martingale"]["intervals"], Json::array({0.0066, 0.0066, 0.02, 0.02}));
  EXPECT_EQ(rows[5].config["zy"], 0.003);

  std::vector<SweepParameter> big{{"sz", {}}, {"zy", {}}};
  for (int i = 0; i < 17; ++i) big[0].values.push_back(i + 1), big[1].values.push_back(0.001 * (i + 1));
  EXPECT_THROW(sweep_rows(config, big), BacktestRefusal);  // 289 > 256
  EXPECT_THROW(sweep_rows(config, {{"a", {Json(1)}}, {"b", {Json(1)}}, {"c", {Json(1)}}, {"d", {Json(1)}}}),
               BacktestRefusal);
  EXPECT_THROW(with_parameter(config, "martingale.x.y", Json(1)), BacktestRefusal);
}

TEST(SweepTest, ParetoFrontIsWhatNothingBeatsOnReturnAndDrawdown) {
  std::vector<SweepRow> rows(4);
  const double figures[4][2] = {{0.10, 0.05}, {0.08, 0.02}, {0.07, 0.03}, {0.12, 0.09}};
  for (int i = 0; i < 4; ++i) rows[i].summary = Json{{"return", figures[i][0]}, {"max_drawdown", figures[i][1]}};
  mark_pareto(rows);
  EXPECT_TRUE(rows[0].pareto);
  EXPECT_TRUE(rows[1].pareto);
  EXPECT_FALSE(rows[2].pareto);  // 0.08 / 0.02 beats it on both
  EXPECT_TRUE(rows[3].pareto);
}

TEST(SweepTest, ParallelRowsEqualOneAfterAnother) {
  MarketData m;
  m.inst_id = kContract;
  m.instrument = testing::linear_test_contract(kContract);
  std::mt19937 engine(9);
  std::normal_distribution<double> step(0, 0.0015);
  double price = 100;
  for (int i = 0; i < 2000; ++i) {
    const double open = price;
    price = std::round(price * std::exp(step(engine)) * 100) / 100;
    m.candles.push_back(Candle{1699999200000 + i * kMinuteMs, open, std::max(open, price), std::min(open, price), price});
  }
  const std::vector<MarketData> markets{m};
  const Json config = testing::layered_test_config({{"sjjg", 0}});
  const Json document{{"symbol_delay", 0.5}, {"symbols", {{kContract, config}}}};
  const std::vector<SweepParameter> parameters{{"martingale.k", {Json(2), Json(3)}},
                                               {"zy", {Json(0.002), Json(0.004)}},
                                               {"sz", {Json(1), Json(-1)}}};
  auto parallel = sweep_rows(config, parameters);
  auto serial = sweep_rows(config, parameters);
  run_sweep(document, kContract, markets, parallel, BacktestOptions{}, 4);
  run_sweep(document, kContract, markets, serial, BacktestOptions{}, 1);
  ASSERT_EQ(parallel.size(), 8u);
  int refused = 0;
  for (size_t i = 0; i < parallel.size(); ++i) {
    EXPECT_EQ(parallel[i].summary, serial[i].summary) << i;
    EXPECT_EQ(parallel[i].pareto, serial[i].pareto) << i;
    if (!parallel[i].error.empty()) {
      ++refused;
      EXPECT_NE(parallel[i].error.find("配置无效"), std::string::npos) << parallel[i].error;
    }
  }
  EXPECT_EQ(refused, 4);  // the rows with sz -1
  EXPECT_GT(parallel[0].summary["symbols"][kContract]["orders"].get<int>(), 0);
}

}  // namespace
}  // namespace harbrook::backtest
