// Enrolled conditional take profits followed through the position check: the
// child orders of a triggered one are enrolled and their fills reach the
// enrolled position in the same pass; anything not enrolled stops the contract.

#include <nlohmann/json.hpp>

#include "ledger/conditional_orders.h"
#include "ledger_fixture.h"

namespace harbrook::testing {
namespace {

class ConditionalOrdersTest : public LedgerTest {
 protected:
  // Enrolled long 2.5 with a fixed-size take profit of 2 resting on it.
  std::unique_ptr<LedgerTrader> enrolled_take_profit() {
    sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 2.5, sim_.price(kSymbol));
    algo_id_ = sim_.add_algo_order(okxsim::kDemoAccount, Json{{"instId", kSymbol},
                                                             {"side", "sell"},
                                                             {"posSide", "long"},
                                                             {"sz", "2"},
                                                             {"reduceOnly", "true"},
                                                             {"tpTriggerPx", "1.0"},
                                                             {"tpOrdPx", "-1"}});
    const Json records = conditional::pending(*client_, kSymbol);
    EXPECT_EQ(records.size(), 1u);
    auto t = trader();
    t->external_inventory = Json{{"version", 2},
                                 {"symbol", kSymbol},
                                 {"positions", {{"long", 2.5}, {"short", 0}}},
                                 {"orders", Json::array()},
                                 {"created_at", ledger_now() - 60},
                                 {"algos", records}};
    t->_save_strategy_state();
    return t;
  }

  std::string algo_id_;
};

TEST_F(ConditionalOrdersTest, TriggeredTakeProfitChildrenAreFollowed) {
  auto t = enrolled_take_profit();
  EXPECT_EQ(t->external_inventory["algos"][0]["tpTriggerPx"], "1");
  EXPECT_EQ(t->external_inventory["algos"][0]["state"], "live");
  t->check_cycle_positions();  // resting, nothing changes

  const std::string child = sim_.trigger_algo(okxsim::kDemoAccount, algo_id_);
  t->check_cycle_positions();

  const Json& ledger = t->external_inventory;
  EXPECT_EQ(ledger["positions"]["long"], 0.5);
  EXPECT_EQ(ledger["algos"][0]["state"], "effective");
  EXPECT_EQ(ledger["algos"][0]["children"], Json::array({child}));
  EXPECT_EQ(ledger["algos"][0]["settled"], true);
  ASSERT_EQ(ledger["orders"].size(), 1u);
  EXPECT_EQ(ledger["orders"][0]["ordId"], child);
  EXPECT_EQ(ledger["orders"][0]["origin_algo"], algo_id_);
  EXPECT_EQ(ledger["orders"][0]["ordType"], "market");
  EXPECT_EQ(ledger["orders"][0]["accFillSz"], "2");
  EXPECT_EQ(ledger["orders"][0]["state"], "filled");
  EXPECT_EQ(record()["external_inventory"], ledger);

  // A settled record is not read again.
  sim_.clear_requests();
  t->check_cycle_positions();
  EXPECT_EQ(sim_.call_count("get_algo_order"), 0);
  EXPECT_EQ(t->external_inventory, ledger);
}

TEST_F(ConditionalOrdersTest, ConditionalOrdersNotEnrolledStopTheContract) {
  auto t = enrolled_take_profit();
  const Json before = t->external_inventory;
  const std::string other = sim_.add_algo_order(okxsim::kDemoAccount, Json{{"instId", kSymbol},
                                                                         {"side", "sell"},
                                                                         {"posSide", "long"},
                                                                         {"sz", "0.1"},
                                                                         {"reduceOnly", "true"},
                                                                         {"tpTriggerPx", "2"},
                                                                         {"tpOrdPx", "-1"}});
  EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }),
            std::string(kSymbol) + "：出现未登记的新条件委托，请先对账；新策略在该交易对无持仓时，可停止引擎后在启动前检查中重新登记旧仓旧单，"
            "否则请在交易所撤销该条件委托");
  EXPECT_EQ(t->external_inventory, before);

  sim_.set_algo_state(okxsim::kDemoAccount, other, "canceled");
  sim_.add_algo_order(okxsim::kDemoAccount, Json{{"instId", kSymbol}, {"ordType", "trigger"}, {"side", "sell"},
                                                 {"posSide", "long"}, {"sz", "1"}, {"triggerPx", "1"}});
  EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }),
            std::string(kSymbol) + "：存在暂不支持登记的 trigger 委托");
}

// States the bookkeeping cannot follow stop the contract until the operator
// has dealt with the order, and change nothing.
TEST_F(ConditionalOrdersTest, PausedOrPartlyEffectiveOrdersStopTheContract) {
  for (const char* state : {"pause", "partially_effective", "partially_failed"}) {
    auto t = enrolled_take_profit();
    const Json before = t->external_inventory;
    sim_.set_algo_state(okxsim::kDemoAccount, algo_id_, state);
    EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }),
              std::string(kSymbol) + "：旧条件委托处于 " + state +
                  " 状态（已暂停、部分生效或部分失败），请先在 OKX 恢复、撤销或核对后再继续")
        << state;
    EXPECT_EQ(t->external_inventory, before) << state;
    sim_.set_algo_state(okxsim::kDemoAccount, algo_id_, "canceled");
  }
}

}  // namespace
}  // namespace harbrook::testing
