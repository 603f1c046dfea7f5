// Whole decision passes against the simulator: failure paths, the exchange
// calls a pass makes in each state, and the thresholds on either side.
#include <gtest/gtest.h>

#include "engine/decision_cycle.h"
#include "exchange/leverage_control.h"
#include "pass_fixture.h"

namespace harbrook {
namespace {

using testing::kContract;

using testing::Calls;
using testing::DecisionPassTest;

TEST_F(DecisionPassTest, ExchangeCallsOfOnePassInEachState) {
  make();
  // Layers at 100, 99.6 and 99.2 (1, 3, 9 contracts); at 98 the price is 1.36 %
  // under the average cost 99.3538... and the take profit rests at 99.68.
  static const struct {
    const char* state;
    double price;
    Calls calls;
  } cases[] = {
      // The first pass also looks for entries made by hand in the fills
      // history; a balanced contract looks again only after 30 seconds.
      {"flat, opening", 100, {{"candlesticks", 2}, {"positions", 1}, {"place_order", 1}, {"fills_history", 1}}},
      {"in position, nothing to do", 100.1, {{"candlesticks", 2}, {"positions", 2}}},
      {"adding layer 1", 99.6, {{"candlesticks", 2}, {"positions", 2}, {"place_order", 1}}},
      {"adding layer 2", 99.2, {{"candlesticks", 2}, {"positions", 2}, {"place_order", 1}}},
      {"placing the combined take profit", 98, {{"candlesticks", 2}, {"positions", 2}, {"place_order", 1}}},
      {"waiting on it", 98.1, {{"candlesticks", 2}, {"positions", 2}, {"get_order", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pass_at(c.price), c.calls) << c.state;
  const std::vector<std::string> expected = {"buy long market 1", "buy long market 3", "buy long market 9",
                                             "sell long limit 13 @99.68"};
  EXPECT_EQ(orders(), expected);

  // Filled as the price crossed it: following it ends the cycle with a pause,
  // and pausing passes read no candles.
  EXPECT_EQ(pass_at(99.7), (Calls{{"get_order", 1}, {"positions", 1}}));
  EXPECT_FALSE(trader->in_position);
  EXPECT_GT(trader->sleep_until, epoch_seconds());
  EXPECT_EQ(pass_at(99.7), (Calls{{"positions", 1}}));
}

TEST_F(DecisionPassTest, GuardedTraderConfirmsItsOrders) {
  make({{"rollover_on_tp", true}});
  ASSERT_TRUE(trader->guarded_inventory());
  const Calls opening = pass_at(100);
  EXPECT_EQ(opening.at("candlesticks"), 2);
  EXPECT_EQ(opening.at("place_order"), 1);
  EXPECT_GE(opening.at("get_order"), 1) << "the fill is confirmed";
  EXPECT_TRUE(trader->in_position);
  EXPECT_TRUE(trader->execution_guard.is_null());
  EXPECT_EQ(pass_at(100.1), (Calls{{"candlesticks", 2}, {"positions", 2}}));
}

TEST_F(DecisionPassTest, FailedCandleReadEndsThePassBeforeTheStopLoss) {
  make({{"zsd", 99.5}});
  pass_at(100);
  ASSERT_TRUE(trader->in_position);
  bars->failing_bar = "15m";
  const Calls calls = pass_at(99);
  EXPECT_EQ(calls.count("place_order"), 0u);
  EXPECT_EQ(trader->last_error, "行情接口返回失败或无数据");
  EXPECT_TRUE(trader->in_position);
  EXPECT_FALSE(trader->stop_trade_blocked);

  bars->failing_bar.clear();
  pass_at(99);
  EXPECT_EQ(orders().back(), "sell long market 1") << "the next pass stops out";
  EXPECT_TRUE(trader->stop_trade_blocked);
}

TEST_F(DecisionPassTest, TradingErrorsAreRecordedAndPreparationErrorsPropagate) {
  make();
  okxsim::Fault refused;
  refused.code = "51008";
  refused.msg = "Order failed. Insufficient balance.";
  sim.inject_fault("place_order", refused);
  pass_at(100);
  EXPECT_EQ(trader->last_error, "交易执行失败: refused，请检查错误日志");
  EXPECT_FALSE(trader->in_position);
  EXPECT_NE(env.main_log.text().find("[error] TST-USDT-SWAP 执行交易出错: 开多单失败"), std::string::npos);
  EXPECT_NE(env.error_log.text().find("TST-USDT-SWAP 执行交易出错: 开多单失败"), std::string::npos);

  trader->entry_leverage_check = [](SymbolTrader&) -> std::optional<double> {
    throw LeverageError("TST-USDT-SWAP 杠杆确认失败");
  };
  pass_at(100);
  EXPECT_EQ(trader->last_error, "TST-USDT-SWAP 杠杆确认失败");
  EXPECT_TRUE(sim.requests("place_order").empty()) << "nothing is sent after the refused check";

  // The position check before the candles fails: the error leaves the pass.
  trader->entry_leverage_check = nullptr;
  okxsim::Fault down;
  down.code = "50001";
  sim.inject_fault("positions", down);
  sim.clear_requests();
  EXPECT_ANY_THROW(trader->trade_logic());
  EXPECT_TRUE(sim.requests("candlesticks").empty());
  EXPECT_EQ(trader->last_error, "");
}

TEST_F(DecisionPassTest, LayerThresholdsAtTheirEdges) {
  make();
  pass_at(100);
  pass_at(99.68);  // (100 - 99.68) / 99.68 = 0.00321, under the 0.0033 interval
  EXPECT_EQ(orders().size(), 1u);
  pass_at(99.67);  // 0.003311
  EXPECT_EQ(orders().back(), "buy long market 3");
  EXPECT_EQ(trader->layer_idx, 1);
}

TEST_F(DecisionPassTest, EntriesOffStillTakeProfitButAddNothing) {
  make();
  pass_at(100);
  trader->entrading = false;
  pass_at(99.6);  // adverse by 0.004: no layer while entries are off
  EXPECT_EQ(orders().size(), 1u);
  pass_at(100.5);  // best price of layer 0
  pass_at(100.47);  // profit 0.0047, turned back only 0.000299
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(trader->layer_highs, std::vector<double>{100.5});
  pass_at(100.44);  // turned back 0.000597: take profit on layer 0
  EXPECT_EQ(orders().back(), "sell long market 1");
  EXPECT_FALSE(trader->in_position);
  EXPECT_EQ(trader->sleep_until, 0) << "a per-layer take profit does not pause";
  pass_at(100.44);
  EXPECT_EQ(orders().size(), 2u) << "no new cycle while entries are off";
}

TEST_F(DecisionPassTest, ShortSideMirrorsEveryThreshold) {
  make({{"dkcs", "short"}});
  ASSERT_EQ(trader->trade_mode, "short");
  // Layers of 1, 3, 9 sold at 100, 100.34 and 100.68: the average cost is
  // 100.549230..., the last interval 0.01 is reached at 101.5547..., and the
  // take profit rests at 100.549230... x (1 - 0.0033) = 100.21741... -> 100.22.
  static const struct {
    double price;
    const char* order;  // the one order the pass sends, "" for none
    const char* why;
  } steps[] = {
      {100, "sell short market 1", "a short cycle opens"},
      {99.5, "", "in profit, but no turn back from the low yet"},
      {99.53, "", "turned back by 0.000301 only"},
      {99.56, "buy short market 1", "profit 0.0044 and turned back by 0.000603 from the low"},
      {100, "sell short market 1", "flat without pause: the next cycle opens"},
      {100.33, "", "against the short by 0.003289, under the 0.0033 interval"},
      {100.34, "sell short market 3", "against it by 0.003388: layer 1"},
      {100.67, "", "0.003278 above layer 1's fill"},
      {100.68, "sell short market 9", "0.003377 above it: layer 2, the last"},
      {101.55, "", "0.009953 above the average cost"},
      {101.56, "buy short limit 13 @100.22", "0.010052 above it: the combined take profit"},
  };
  for (const auto& step : steps) {
    const size_t before = orders().size();
    pass_at(step.price);
    EXPECT_EQ(trader->last_error, "") << step.why;
    if (*step.order) {
      ASSERT_EQ(orders().size(), before + 1) << step.why;
      EXPECT_EQ(orders().back(), step.order) << step.why;
    } else {
      EXPECT_EQ(orders().size(), before) << step.why;
    }
  }
  EXPECT_EQ(trader->layer_highs, (std::vector<double>{100, 100.34, 100.68})) << "a short layer's extreme is its low";
  EXPECT_EQ(trader->pending_exit_px, 100.22);
  EXPECT_NE(env.main_log.text().find(std::string(kContract) + " 空单最后一层挂合并限价平仓单 @ 100.22 数量 13.0"),
            std::string::npos);
}

TEST(RoundPrice, NearestWithExactHalvesToEven) {
  static const struct {
    double value;
    int decimals;
    double rounded;
  } cases[] = {
      {95 * (1 + 0.0033), 2, 95.31}, {99.58916, 2, 99.59}, {0.125, 2, 0.12}, {0.375, 2, 0.38},
      {2.5, 0, 2},                   {3.5, 0, 4},          {2.675, 2, 2.67},  // 2.675 is stored just below the half
      {1234.5678, 3, 1234.568},
  };
  for (const auto& c : cases) EXPECT_EQ(round_price(c.value, c.decimals), c.rounded) << c.value;
}

}  // namespace
}  // namespace harbrook
