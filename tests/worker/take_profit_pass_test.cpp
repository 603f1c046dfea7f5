// Decision passes around the combined take-profit order: what may act while it
// rests, an order whose placement answer was lost, and a stop loss after the
// order filled in part.
#include <gtest/gtest.h>

#include <functional>

#include "engine/engine_context.h"
#include "exchange/okx_client.h"
#include "pass_fixture.h"
#include "testing/eventually.h"

namespace harbrook {
namespace {

using namespace std::chrono_literals;
using testing::DecisionPassTest;
using testing::kContract;

class TakeProfitPassTest : public DecisionPassTest {
 protected:
  // Layers 1, 3 and 9 long at 100, 99.6 and 99.2, and at 98 the combined take
  // profit for 13 at 99.68, resting.
  void rest_take_profit(const Json& overrides = Json::object()) {
    make(overrides);
    for (double price : {100.0, 99.6, 99.2, 98.0}) pass_at(price);
    ASSERT_EQ(orders().back(), "sell long limit 13 @99.68");
    ASSERT_TRUE(trader->_has_pending_exit_order());
  }

  // The contract's limit orders on the exchange (every state).
  std::vector<Json> limit_orders() {
    std::vector<Json> found;
    for (const Json& order : sim.orders(okxsim::kDemoAccount)) {
      if (order.value("instId", "") == kContract && order.value("ordType", "") == "limit") found.push_back(order);
    }
    return found;
  }

  // A trader built from the state file, as after a restart.
  void restart(const Json& overrides = Json::object()) {
    trader = std::make_unique<SymbolTrader>(env.context, kContract, config_with(pass_config(overrides)),
                                            ExchangeClients{client, client, client});
    trader->instrument = sim.instrument(kContract);
    trader->throttle_clock = [this] { return clock; };
  }
};

TEST_F(TakeProfitPassTest, WhileItRestsOnlyTheStopLossAndAManualFlatAct) {
  static const struct {
    const char* name;
    Json overrides;
    double price;
    std::vector<std::string> sent;  // the orders of the pass
    bool cancelled;                 // the take-profit order was cancelled
    bool in_position;
  } cases[] = {
      // kdjgu 98.5 is crossed from 98: the direction turns short.
      {"a direction switch waits", Json{{"kdjgu", 98.5}}, 98.6, {}, false, true},
      {"a per-layer take profit waits", Json::object(), 99.6, {}, false, true},
      {"a further adverse move waits", Json::object(), 95, {}, false, true},
      {"the stop loss acts", Json{{"zsd", 97}}, 96.9, {"sell long market 13"}, true, false},
      {"a manual flat acts and a new cycle opens", Json::object(), 98.1, {"buy long market 1"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Json& order : limit_orders()) {  // what the case before left resting
      if (order["state"] == "live") sim.cancel_order(okxsim::kDemoAccount, order["ordId"]);
    }
    sim.set_position(okxsim::kDemoAccount, kContract, "long", 0, 0);
    sim.set_price(kContract, 100);
    rest_take_profit(c.overrides);
    const std::string exit_id = trader->pending_exit_order_id;
    const std::string name = c.name;
    if (name == "a per-layer take profit waits") {
      // Layer 2 at 99.2 once rose to 100: at 99.6 it is in profit by 0.004
      // and has turned back by 0.004.
      trader->layer_highs[2] = 100;
    }
    int reads = 0;  // outlives the hook, which runs until the pass ends
    if (name == "a manual flat acts and a new cycle opens") {
      // Closed by hand after the pass's position check read the exchange.
      sim.set_request_hook([&](const std::string& operation, bool after) {
        if (operation == "positions" && after && ++reads == 1) {
          sim.set_position(okxsim::kDemoAccount, kContract, "long", 0, 0);
        }
        return true;
      });
    }
    const size_t before = orders().size();
    pass_at(c.price);
    sim.set_request_hook(nullptr);

    EXPECT_EQ(trader->last_error, "");
    EXPECT_EQ(std::vector<std::string>(orders().begin() + static_cast<long>(before), orders().end()), c.sent);
    EXPECT_EQ(sim.order(okxsim::kDemoAccount, exit_id)["state"], c.cancelled ? "canceled" : "live");
    EXPECT_EQ(trader->_has_pending_exit_order(), !c.cancelled);
    EXPECT_EQ(trader->in_position, c.in_position);
  }
}

TEST_F(TakeProfitPassTest, AnswerLostAfterTheExchangeTookItIsAdoptedNotPlacedAgain) {
  make();
  for (double price : {100.0, 99.6, 99.2}) pass_at(price);
  // The exchange takes the take-profit order, then its answer stalls past the
  // client's time limit.
  okxsim::Fault stall;
  stall.kind = okxsim::Fault::Kind::kTimeout;
  stall.delay = 10s;
  sim.inject_fault("place_order", stall);
  auto impatient = std::shared_ptr<ExchangeApi>(make_exchange_client(ClientOptions{
      okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", sim.base_url(), 300ms}));
  trader->trade_api = impatient;
  pass_at(98);
  EXPECT_EQ(trader->last_error, "交易执行失败: exchange timeout，请检查错误日志");
  ASSERT_TRUE(testing::eventually([&] { return limit_orders().size() == 1; }));
  const Json taken = limit_orders().at(0);
  EXPECT_EQ(taken["state"], "live");

  // Saved before it was sent: the process that comes back finds it.
  const Json saved = env.record(kContract);
  EXPECT_EQ(saved["pending_exit_order_id"], "");
  EXPECT_EQ(saved["pending_exit_cl_ord_id"], taken["clOrdId"]);
  EXPECT_EQ(saved["pending_exit_sz"], 13.0);
  EXPECT_EQ(saved["pending_exit_px"], 99.68);
  impatient.reset();
  restart();

  for (double price : {98.0, 97.9}) {
    pass_at(price);
    EXPECT_EQ(trader->last_error, "") << price;
  }
  EXPECT_EQ(limit_orders().size(), 1u) << "never a second take-profit order";
  EXPECT_EQ(trader->pending_exit_order_id, taken["ordId"]);
  EXPECT_EQ(env.record(kContract)["pending_exit_order_id"], taken["ordId"]);
  EXPECT_NE(env.main_log.text().find(std::string(kContract) + " 已按客户委托号 " +
                                     taken["clOrdId"].get<std::string>() + " 找回合并限价平仓单 " +
                                     taken["ordId"].get<std::string>()),
            std::string::npos);

  // It is followed like any other: filled as the price crosses it.
  pass_at(99.7);
  EXPECT_FALSE(trader->in_position);
  EXPECT_GT(trader->sleep_until, epoch_seconds());
}

TEST_F(TakeProfitPassTest, OrderThatNeverReachedTheExchangeIsPlacedOnceItIsKnownAbsent) {
  make();
  for (double price : {100.0, 99.6, 99.2}) pass_at(price);
  // The placement is lost on its way: the exchange never sees it.
  sim.set_request_hook([](const std::string& operation, bool after) { return operation != "place_order" || after; });
  pass_at(98);
  sim.set_request_hook(nullptr);
  EXPECT_EQ(trader->last_error, "交易执行失败: exchange bad response，请检查错误日志");
  EXPECT_TRUE(limit_orders().empty());
  const std::string lost_id = env.record(kContract)["pending_exit_cl_ord_id"];
  EXPECT_FALSE(lost_id.empty());

  // A lookup that cannot be read proves nothing: the pass waits.
  okxsim::Fault down;
  down.times = 2;  // both looks of the pass
  sim.inject_fault("get_order", down);
  pass_at(98);
  EXPECT_TRUE(limit_orders().empty());
  EXPECT_EQ(trader->pending_exit_cl_ord_id, lost_id);

  // The exchange answers that it has no such order: the record goes and the
  // same pass places the order anew.
  pass_at(98);
  EXPECT_EQ(trader->last_error, "");
  ASSERT_EQ(limit_orders().size(), 1u);
  EXPECT_NE(limit_orders()[0]["clOrdId"], lost_id);
  EXPECT_EQ(trader->pending_exit_order_id, limit_orders()[0]["ordId"]);
  EXPECT_NE(env.main_log.text().find(std::string(kContract) + " 交易所没有客户委托号 " + lost_id +
                                     " 的合并限价平仓单，清除未确认的挂单记录并重新等待条件"),
            std::string::npos);
}

TEST_F(TakeProfitPassTest, StopLossAfterAPartialFillClosesWhatTheCycleStillHolds) {
  // Layers 1, 2 and 4 long at 100, 99.6 and 99.2: the take profit for 7 rests
  // at 99.428571... x 1.0033 = 99.7567 -> 99.76; the stop price is 97.
  const Json overrides = {
      {"zsd", 97},
      {"sjjg", 300},
      {"martingale", {{"n", 3}, {"k", 2}, {"start", 1}, {"intervals", {0.0033, 0.0033, 0.01}}, {"tp_ratio", 0.0033}}}};
  static const struct {
    const char* name;
    double filled_before;  // filled before the pass
    double filled_late;    // filled as the cancel reaches the exchange
    std::vector<std::string> sent;
    bool locked;
    bool pausing;
  } cases[] = {
      {"3 of 7 filled", 3, 0, {"sell long market 4"}, true, false},
      {"2 more fill as the cancel arrives", 3, 2, {"sell long market 2"}, true, false},
      {"the rest fills as the cancel arrives", 3, 4, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.main_log.clear();
    sim.set_price(kContract, 100);
    make(overrides);
    for (double price : {100.0, 99.6, 99.2, 98.0}) pass_at(price);
    ASSERT_EQ(orders().back(), "sell long limit 7 @99.76");
    const std::string exit_id = trader->pending_exit_order_id;
    sim.fill_order(okxsim::kDemoAccount, exit_id, c.filled_before);
    double late = c.filled_late;
    sim.set_request_hook([&](const std::string& operation, bool after) {
      if (operation == "cancel_order" && !after && late > 0) {
        sim.fill_order(okxsim::kDemoAccount, exit_id, late);
        late = 0;
      }
      return true;
    });
    const size_t before = orders().size();
    pass_at(96.9);
    sim.set_request_hook(nullptr);

    EXPECT_EQ(trader->last_error, "");
    EXPECT_EQ(std::vector<std::string>(orders().begin() + static_cast<long>(before), orders().end()), c.sent);
    EXPECT_DOUBLE_EQ(exchange_position("long"), 0);
    EXPECT_FALSE(trader->in_position);
    EXPECT_FALSE(trader->_has_pending_exit_order());
    EXPECT_EQ(trader->stop_trade_blocked, c.locked);
    EXPECT_EQ(trader->stop_block_long, c.locked);
    EXPECT_EQ(trader->sleep_until > epoch_seconds() + 200, c.pausing);
    if (c.pausing) {
      EXPECT_NE(env.main_log.text().find(std::string(kContract) + " 最后一层合并限价平仓单已成交 @ 99.76 数量 7.0"),
                std::string::npos);
    }
    // The records match the exchange: the next pass goes through its checks.
    EXPECT_NO_THROW(pass_at(96.9));
    EXPECT_EQ(trader->last_error, "");
    EXPECT_EQ(orders().size(), before + c.sent.size()) << "nothing more is sent";
  }
}

}  // namespace
}  // namespace harbrook
