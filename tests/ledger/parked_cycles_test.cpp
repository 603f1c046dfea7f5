// Parked cycles: rollover parks the combined take-profit order, later reads
// follow its fills, a filled one moves to the completed cycles, and a cancelled
// one with open remainder blocks until manual closes explain it.

#include <chrono>
#include <nlohmann/json.hpp>

#include "ledger_fixture.h"

namespace harbrook::testing {
namespace {

class ParkedCyclesTest : public LedgerTest {
 protected:
  static Json rollover_config() {
    Json config = sample_config();
    config["rollover_on_tp"] = true;
    config["sjjg"] = 300;
    return config;
  }

  // A long cycle of one layer of 1 whose combined take-profit order rests on
  // the exchange, `age` old; the trader is saved and returned.
  std::unique_ptr<LedgerTrader> cycle_with_take_profit(std::chrono::milliseconds age = std::chrono::milliseconds(0)) {
    engine_order("buy", "long", 1);
    tp_price_ = high_price();
    sim_.set_clock_offset(-age);
    tp_id_ = engine_order("sell", "long", 1, "limit", tp_price_, "ORVOTPBTCUSDT1");
    sim_.set_clock_offset(std::chrono::milliseconds(0));
    auto t = trader(rollover_config());
    hold_long_layers(*t, {1}, sim_.price(kSymbol));
    t->pending_exit_order_id = tp_id_;
    t->pending_exit_cl_ord_id = "ORVOTPBTCUSDT1";
    t->pending_exit_px = tp_price_;
    t->pending_exit_sz = 1;
    t->_save_strategy_state();
    return t;
  }

  std::string tp_id_;
  double tp_price_ = 0;
};

TEST_F(ParkedCyclesTest, RolloverParksTakeProfitAndWaitsTheInterval) {
  auto t = cycle_with_take_profit(std::chrono::seconds(100));
  t->sync_parked_cycles();

  ASSERT_EQ(t->parked_cycles.size(), 1u);
  const Json cycle = t->parked_cycles[0];
  EXPECT_EQ(cycle["ordId"], tp_id_);
  EXPECT_EQ(cycle["clOrdId"], "ORVOTPBTCUSDT1");
  EXPECT_EQ(cycle["side"], "long");
  EXPECT_EQ(cycle["size"], 1.0);
  EXPECT_EQ(cycle["remaining"], 1.0);
  EXPECT_EQ(cycle["state"], "live");
  const double created = cycle["created_at"].get<double>();
  EXPECT_NEAR(created, ledger_now() - 100, 5);
  EXPECT_DOUBLE_EQ(cycle["next_entry_at"].get<double>(), created + 300);
  EXPECT_FALSE(t->in_position);
  EXPECT_EQ(t->layer_idx, -1);
  EXPECT_TRUE(t->pending_exit_order_id.empty());
  EXPECT_DOUBLE_EQ(t->sleep_until, created + 300);
  EXPECT_NE(ctx_.main_log.text().find("已保留旧轮止盈单 " + tp_id_ + "；等待间隔 300.0 秒，距新轮允许开仓还剩 200 秒"),
            std::string::npos)
      << ctx_.main_log.text();
  EXPECT_EQ(record()["parked_cycles"], t->parked_cycles);  // saved

  // The exchange still holds the parked cycle's position: it is expected.
  EXPECT_NO_THROW(t->check_cycle_positions());
  EXPECT_EQ(t->expected_positions().long_side, 1.0);
}

TEST_F(ParkedCyclesTest, FillsAreFollowedAndAFilledCycleCompletes) {
  auto t = cycle_with_take_profit();
  t->sync_parked_cycles();

  sim_.fill_order(okxsim::kDemoAccount, tp_id_, 0.4);
  t->sync_parked_cycles();
  ASSERT_EQ(t->parked_cycles.size(), 1u);
  EXPECT_EQ(t->parked_cycles[0]["filled"], 0.4);
  EXPECT_EQ(t->parked_cycles[0]["remaining"], 0.6);
  EXPECT_EQ(t->parked_cycles[0]["state"], "partially_filled");
  EXPECT_EQ(t->expected_positions().long_side, 0.6);
  EXPECT_NO_THROW(t->check_cycle_positions());

  // A filled quantity read lower than recorded stops the contract and keeps
  // the record.
  t->parked_cycles[0]["filled"] = 0.8;
  t->_save_strategy_state();
  EXPECT_EQ(error_of([&] { t->sync_parked_cycles(); }), "旧轮止盈成交数量异常，请先对账");
  EXPECT_EQ(record()["parked_cycles"][0]["filled"], 0.8);
  t->parked_cycles[0]["filled"] = 0.4;

  // The newest 100 completed cycles are kept.
  for (int i = 0; i < 100; ++i) t->completed_cycles.push_back(Json{{"ordId", "old" + std::to_string(i)}});
  sim_.fill_order(okxsim::kDemoAccount, tp_id_);
  t->sync_parked_cycles();
  EXPECT_TRUE(t->parked_cycles.empty());
  ASSERT_EQ(t->completed_cycles.size(), 100u);
  EXPECT_EQ(t->completed_cycles[0]["ordId"], "old1");
  EXPECT_EQ(t->completed_cycles[99]["ordId"], tp_id_);
  EXPECT_EQ(t->completed_cycles[99]["state"], "filled");
  EXPECT_EQ(record()["completed_cycles"], t->completed_cycles);
  EXPECT_NO_THROW(t->check_cycle_positions());
}

TEST_F(ParkedCyclesTest, CancelledCycleBlocksUntilManualClosesExplainIt) {
  auto t = cycle_with_take_profit();
  t->sync_parked_cycles();
  sim_.cancel_order(okxsim::kDemoAccount, tp_id_);

  EXPECT_EQ(error_of([&] { t->sync_parked_cycles(); }),
            "旧轮止盈单已撤销但仍有剩余仓位，保留记录并暂停新交易，请先对账");
  EXPECT_EQ(record()["parked_cycles"][0]["state"], "canceled");

  // The operator closes the remainder by hand: the fills explain it, the
  // cancelled order needs no cancel, and the cycle completes.
  manual_order("sell", "long", 1);
  EXPECT_NO_THROW(t->sync_parked_cycles());
  EXPECT_TRUE(t->parked_cycles.empty());
  ASSERT_EQ(t->completed_cycles.size(), 1u);
  EXPECT_EQ(t->completed_cycles[0]["remaining"], 0.0);
  EXPECT_EQ(t->completed_cycles[0]["manual_reduced"], 1.0);
  EXPECT_EQ(sim_.call_count("cancel_order"), 0);
  EXPECT_EQ(sim_.call_count("amend_order"), 0);
  EXPECT_EQ(record()["manual_adjustments"].size(), 1u);
}

TEST_F(ParkedCyclesTest, ChangedOrderAndCancelledCurrentTakeProfitAreRefused) {
  auto t = cycle_with_take_profit();
  Json saved = record();
  sim_.cancel_order(okxsim::kDemoAccount, tp_id_);
  EXPECT_EQ(error_of([&] { t->sync_parked_cycles(); }), "当前合并止盈单已撤销，不能转入新轮次，请先对账");
  EXPECT_TRUE(t->in_position);
  EXPECT_TRUE(t->parked_cycles.empty());

  t->pending_exit_sz = 2;  // the order on the exchange is of another size
  EXPECT_EQ(error_of([&] { t->sync_parked_cycles(); }), "旧轮止盈单身份或参数发生变化，请先对账");
  t->pending_exit_order_id = "404";
  EXPECT_EQ(error_of([&] { t->sync_parked_cycles(); }), "旧轮止盈单状态无法确认，本轮暂停交易并保留记录");
  EXPECT_EQ(record()["parked_cycles"], saved["parked_cycles"]);
}

}  // namespace
}  // namespace harbrook::testing
