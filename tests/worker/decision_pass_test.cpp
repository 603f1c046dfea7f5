// Whole decision passes of an in-process trader against the in-process
// simulator through the real client: failure paths and the exchange calls a
// pass makes in each state.
#include <gtest/gtest.h>

#include <map>

#include "engine/decision_cycle.h"
#include "engine/trading_fixture.h"
#include "exchange/leverage_control.h"

namespace harbrook {
namespace {

using testing::kContract;

// Forwards to the real client; candle reads of one bar can be made to fail.
class FailingBar : public ExchangeApi {
 public:
  explicit FailingBar(std::shared_ptr<ExchangeApi> inner) : inner_(std::move(inner)) {}
  std::string failing_bar;
  Json candlesticks(const Json& p) override {
    if (p.value("bar", "") == failing_bar) return Json{{"code", "50001"}, {"msg", "down"}, {"data", Json::array()}};
    return inner_->candlesticks(p);
  }
#define HARBROOK_FORWARD(name) \
  Json name(const Json& p) override { return inner_->name(p); }
  HARBROOK_FORWARD(place_order)
  HARBROOK_FORWARD(get_order)
  HARBROOK_FORWARD(cancel_order)
  HARBROOK_FORWARD(amend_order)
  HARBROOK_FORWARD(pending_orders)
  HARBROOK_FORWARD(pending_algo_orders)
  HARBROOK_FORWARD(get_algo_order)
  HARBROOK_FORWARD(positions)
  HARBROOK_FORWARD(positions_history)
  HARBROOK_FORWARD(bills_archive)
  HARBROOK_FORWARD(withdrawal_history)
  HARBROOK_FORWARD(trading_balance)
  HARBROOK_FORWARD(account_config)
  HARBROOK_FORWARD(get_leverage)
  HARBROOK_FORWARD(set_leverage)
  HARBROOK_FORWARD(fills_history)
  HARBROOK_FORWARD(funding_balances)
  HARBROOK_FORWARD(instruments)
#undef HARBROOK_FORWARD

 private:
  std::shared_ptr<ExchangeApi> inner_;
};

// The trading fixture's contract at 100, its trader reaching the exchange
// through FailingBar.
class DecisionPassTest : public testing::TradingTest {
 protected:
  DecisionPassTest() : TradingTest(100) {}

  void SetUp() override {
    TradingTest::SetUp();
    bars = std::make_shared<FailingBar>(client);
    client = bars;
  }

  // The fixture's three layers with a range that never switches and zy 0.003.
  SymbolTrader& make(const Json& overrides = Json::object()) {
    Json config = Json{{"kdjgd", 1}, {"kdjgu", 99999}, {"zy", 0.003}};
    for (auto& [key, value] : overrides.items()) config[key] = value;
    return make_trader(config);
  }

  // One pass at `price`; the exchange calls it made, by operation.
  std::map<std::string, int> pass_at(double price) {
    sim.set_price(kContract, price);
    sim.clear_requests();
    trader->trade_logic();
    std::map<std::string, int> calls;
    for (const auto& request : sim.requests()) ++calls[request.operation];
    for (const auto& request : sim.requests("place_order")) {
      const Json body = Json::parse(request.body);
      sent.push_back(body.value("side", "") + " " + body.value("posSide", "") + " " + body.value("ordType", "") + " " +
                     body.value("sz", "") + (body.contains("px") ? " @" + body.value("px", "") : ""));
    }
    return calls;
  }

  // Every order the passes sent, oldest first.
  const std::vector<std::string>& orders() const { return sent; }

  std::vector<std::string> sent;
  std::shared_ptr<FailingBar> bars;
};

using Calls = std::map<std::string, int>;

TEST_F(DecisionPassTest, ExchangeCallsOfOnePassInEachState) {
  make();
  // Layers at 100, 99.6 and 99.2 (1, 3, 9 contracts); at 98 the price is 1.36 %
  // under the average cost 99.3538... and the take profit rests at 99.68.
  static const struct {
    const char* state;
    double price;
    Calls calls;
  } cases[] = {
      {"flat, opening", 100, {{"candlesticks", 2}, {"positions", 1}, {"place_order", 1}}},
      {"in position, nothing to do", 100.1, {{"candlesticks", 2}, {"positions", 2}}},
      {"adding layer 1", 99.6, {{"candlesticks", 2}, {"positions", 2}, {"place_order", 1}}},
      {"adding layer 2", 99.2, {{"candlesticks", 2}, {"positions", 2}, {"place_order", 1}}},
      {"placing the combined take profit", 98, {{"candlesticks", 2}, {"positions", 2}, {"place_order", 1}}},
      {"waiting on it", 98.1, {{"candlesticks", 2}, {"positions", 2}, {"get_order", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pass_at(c.price), c.calls) << c.state;
  const std::vector<std::string> expected = {"buy long market 1.0", "buy long market 3.0", "buy long market 9.0",
                                             "sell long limit 13.0 @99.68"};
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
  EXPECT_EQ(orders().back(), "sell long market 1.0") << "the next pass stops out";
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
  EXPECT_EQ(orders().back(), "buy long market 3.0");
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
  EXPECT_EQ(orders().back(), "sell long market 1.0");
  EXPECT_FALSE(trader->in_position);
  EXPECT_EQ(trader->sleep_until, 0) << "a per-layer take profit does not pause";
  pass_at(100.44);
  EXPECT_EQ(orders().size(), 2u) << "no new cycle while entries are off";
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
