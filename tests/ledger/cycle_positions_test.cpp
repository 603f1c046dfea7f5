// The position check: expected position (inventory + active layers - exit fills
// + parked remainders) against the exchange, engine orders no record knows,
// inventory synchronisation, a fired full-position take profit and registered
// external entries.

#include <nlohmann/json.hpp>

#include "ledger_fixture.h"

namespace harbrook::testing {
namespace {

class CyclePositionsTest : public LedgerTest {
 protected:
  // Enrolled long 1 beside active long 2; a full-position take profit fired
  // and its child order filled `filled` at `u_time`.
  static Json fired_full_close(const std::string& u_time, const char* filled) {
    Json ledger = inventory(1);
    ledger["version"] = 3;
    ledger["algos"] = parse_json(R"([{"instId": "BTC-USDT-SWAP", "algoId": "A9", "ordType": "conditional",
      "side": "sell", "posSide": "long", "sz": "", "reduceOnly": "true", "tpTriggerPx": "100", "tpOrdPx": "-1",
      "tpTriggerPxType": "last", "slTriggerPx": "", "closeFraction": "1", "tdMode": "cross", "state": "effective",
      "children": ["C1"], "settled": true, "full_close_applied": false}])");
    Json child = parse_json(R"({"instId": "BTC-USDT-SWAP", "ordId": "C1", "side": "sell", "posSide": "long",
      "ordType": "market", "sz": "3", "px": "", "accFillSz": "3", "state": "filled", "origin_algo": "A9",
      "tdMode": "cross"})");
    child["accFillSz"] = filled;
    if (std::string(filled) != "3") child["state"] = "canceled";
    child["uTime"] = u_time;
    ledger["orders"].push_back(child);
    return ledger;
  }

  static Json rows(const std::string& text) { return parse_json(text); }

  static Json inventory(double long_side, Json orders = Json::array()) {
    return Json{{"version", 1},
                {"symbol", kSymbol},
                {"positions", {{"long", long_side}, {"short", 0}}},
                {"orders", std::move(orders)},
                {"created_at", ledger_now() - 60}};
  }
};

TEST_F(CyclePositionsTest, ExpectedPositionsAddEveryRecord) {
  auto t = trader();
  hold_long_layers(*t, {1, 2}, 100);
  t->pending_exit_order_id = "77";
  t->pending_exit_filled = 0.5;
  t->external_inventory = inventory(0.2);
  t->external_inventory["positions"]["short"] = 0.1;
  t->parked_cycles = Json::array({Json{{"ordId", "5"}, {"side", "short"}, {"remaining", 0.3}}});
  const SideAmounts expected = t->expected_positions();
  EXPECT_EQ(expected.long_side, 2.7);
  EXPECT_EQ(expected.short_side, 0.4);

  t->parked_cycles[0]["remaining"] = "-1";
  EXPECT_EQ(error_of([&] { t->expected_positions(); }), "轮次数量无效，请核对状态");
}

TEST_F(CyclePositionsTest, ReconcileComparesEachSideWithinTolerance) {
  auto t = trader();
  hold_long_layers(*t, {1.5}, 100);
  const std::string mismatch = std::string(kSymbol) + " 实际持仓与当前轮次加旧轮剩余量不一致（";
  const std::string tail = "），暂停本轮交易，等待同步或人工对账";
  static const struct {
    const char* rows;
    std::string error;
  } cases[] = {
      {R"([{"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "1.5"},
           {"instId": "BTC-USDT-SWAP", "posSide": "short", "pos": "0.00000001"},
           {"instId": "ETH-USDT-SWAP", "posSide": "long", "pos": "9"}])",
       "(no error)"},
      {R"([{"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "1"}])",
       mismatch + "long 实际 1 张 / 策略与旧仓记录 1.5 张" + tail},
      {R"([{"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "1.5"},
           {"instId": "BTC-USDT-SWAP", "posSide": "short", "pos": "-0.00001"}])",
       mismatch + "short 实际 1e-05 张 / 策略与旧仓记录 0 张" + tail},
      {R"([{"instId": "BTC-USDT-SWAP", "posSide": "short", "pos": "2"}])",
       mismatch + "long 实际 0 张 / 策略与旧仓记录 1.5 张；short 实际 2 张 / 策略与旧仓记录 0 张" + tail},
      {R"([{"instId": "BTC-USDT-SWAP", "posSide": "net", "pos": "1.5"}])", "交易所持仓数据异常"},
      {R"([{"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "NaN"}])", "交易所持仓数据异常"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { t->reconcile_cycles(rows(c.rows), Json()); }), c.error) << c.rows;
  }
}

TEST_F(CyclePositionsTest, EnrolledOrderFillsMoveTheInventory) {
  sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 2, sim_.price(kSymbol));
  const double price = high_price();
  const std::string enrolled = manual_order("sell", "long", 1, "limit", price);
  auto t = trader();
  t->external_inventory = inventory(2, Json::array({Json{{"instId", kSymbol},
                                                         {"ordId", enrolled},
                                                         {"side", "sell"},
                                                         {"posSide", "long"},
                                                         {"ordType", "limit"},
                                                         {"sz", "1"},
                                                         {"px", number_text(price)},
                                                         {"accFillSz", "0"},
                                                         {"state", "live"}}}));
  t->_save_strategy_state();

  sim_.fill_order(okxsim::kDemoAccount, enrolled, 0.4);
  t->check_cycle_positions();
  EXPECT_EQ(t->external_inventory["positions"]["long"], 1.6);
  EXPECT_EQ(t->external_inventory["orders"][0]["accFillSz"], "0.4");
  EXPECT_EQ(t->external_inventory["orders"][0]["state"], "partially_filled");
  EXPECT_EQ(record()["external_inventory"], t->external_inventory);

  // The operator moves the price: recorded as an amendment.
  ASSERT_EQ(client_->amend_order(Json{{"instId", kSymbol}, {"ordId", enrolled}, {"newPx", number_text(price + 1)}})
                .value("code", ""),
            "0");
  t->check_cycle_positions();
  ASSERT_EQ(t->external_inventory["amendments"].size(), 1u);
  EXPECT_EQ(t->external_inventory["amendments"][0]["before"], number_text(price));
  EXPECT_EQ(t->external_inventory["orders"][0]["px"], t->external_inventory["amendments"][0]["after"]);

  // ... and its size: the contract stops and the ledger stays as it was.
  const Json before = t->external_inventory;
  ASSERT_EQ(client_->amend_order(Json{{"instId", kSymbol}, {"ordId", enrolled}, {"newSz", "2"}}).value("code", ""), "0");
  EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }),
            "旧挂单 " + enrolled + " 身份、方向或数量发生变化，暂停新策略并保留旧单");
  EXPECT_EQ(t->external_inventory, before);
}

// Enrolled orders that have not ended are followed through the pending list
// (one read per 100 of them) instead of one read each; only an order that
// left the list is read by id.
TEST_F(CyclePositionsTest, EnrolledOrdersAreFollowedThroughThePendingList) {
  sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 200, sim_.price(kSymbol));
  const double price = high_price();
  Json orders = Json::array();
  for (int i = 0; i < 98; ++i) {
    orders.push_back(Json{{"instId", kSymbol}, {"ordId", manual_order("sell", "long", 1, "limit", price)},
                          {"side", "sell"}, {"posSide", "long"}, {"ordType", "limit"}, {"sz", "1"},
                          {"px", number_text(price)}, {"accFillSz", "0"}, {"state", "live"}});
  }
  auto t = trader();
  t->external_inventory = inventory(200, orders);
  t->_save_strategy_state();

  sim_.clear_requests();
  t->check_cycle_positions();
  // The check's own read of the contract's orders, and one that follows the 98.
  EXPECT_EQ(sim_.call_count("pending_orders"), 2);
  EXPECT_EQ(sim_.call_count("get_order"), 0);

  const std::string filled = orders[20]["ordId"];
  sim_.fill_order(okxsim::kDemoAccount, filled);
  sim_.clear_requests();
  t->check_cycle_positions();
  EXPECT_EQ(sim_.call_count("pending_orders"), 2);
  ASSERT_EQ(sim_.call_count("get_order"), 1);
  EXPECT_NE(sim_.requests("get_order")[0].query.find("ordId=" + filled), std::string::npos);
  EXPECT_EQ(t->external_inventory["positions"]["long"], 199);
  EXPECT_EQ(t->external_inventory["orders"][20]["state"], "filled");
}

TEST_F(CyclePositionsTest, UnreadableOrIncompleteExchangeListsStop) {
  auto t = trader();
  t->external_inventory = inventory(0);
  okxsim::Fault fault;
  sim_.inject_fault("positions", fault);
  EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }), "无法核对轮次实际仓位，暂停本轮交易");
  okxsim::Fault full_page;
  full_page.kind = okxsim::Fault::Kind::kFullPage;
  sim_.inject_fault("pending_orders", full_page);
  EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }), "委托列表不完整，暂停新策略");
  sim_.clear_faults();
  EXPECT_NO_THROW(t->check_cycle_positions());
}

TEST_F(CyclePositionsTest, FiredFullPositionTakeProfitClosesTheBooks) {
  const std::string now_ms = std::to_string(static_cast<std::int64_t>(ledger_now() * 1000));
  const Json ledger = fired_full_close(now_ms, "3");
  auto t = trader();
  hold_long_layers(*t, {2}, 100);
  t->external_inventory = ledger;
  t->_save_strategy_state();

  t->check_cycle_positions();

  EXPECT_FALSE(t->in_position);
  EXPECT_EQ(t->layer_idx, -1);
  EXPECT_EQ(t->external_inventory["positions"]["long"], 0.0);
  EXPECT_EQ(t->external_inventory["algos"][0]["full_close_applied"], true);
  ASSERT_EQ(t->manual_adjustments.size(), 1u);
  EXPECT_EQ(t->manual_adjustments[0]["source"], "full_position_take_profit");
  EXPECT_EQ(t->manual_adjustments[0]["reductions"]["long"], 3.0);
  EXPECT_EQ(t->manual_adjustments[0]["fully_flat"], true);
  EXPECT_EQ(t->manual_fill_ids, Json::array({"full-close:A9:C1"}));
  EXPECT_EQ(t->manual_reconcile_after_ms, std::stoll(now_ms));
  EXPECT_NE(ctx_.main_log.text().find("整仓止盈已确认，旧仓及受影响轮次已结束，可按配置从首层重新开始"),
            std::string::npos);
  EXPECT_EQ(record()["external_inventory"], t->external_inventory);

  // Applied once: the next check has nothing to do.
  t->check_cycle_positions();
  EXPECT_EQ(t->manual_adjustments.size(), 1u);
}

TEST_F(CyclePositionsTest, FullPositionCloseWaitsUntilItExplainsTheDrop) {
  const std::string now_ms = std::to_string(static_cast<std::int64_t>(ledger_now() * 1000));
  static const struct {
    const char* name;
    const char* filled;
    bool in_future;
    double still_long;
    const char* error;
  } cases[] = {
      {"side not flat yet", "3", false, 0.5, "整仓止盈正在成交，等待订单结束且该方向实际仓位归零后重新开始"},
      {"fill time in the future", "3", true, 0, "整仓止盈成交时间无效，等待核对"},
      {"fills short of the drop", "2", false, 0, "整仓止盈成交量与策略及旧仓差额不一致，等待同步"},
  };
  for (const auto& c : cases) {
    sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", c.still_long, 100);
    const std::string u_time = c.in_future ? std::to_string(std::stoll(now_ms) + 600000) : now_ms;
    auto t = trader();
    hold_long_layers(*t, {2}, 100);
    t->external_inventory = fired_full_close(u_time, c.filled);
    t->_save_strategy_state();
    const Json before = t->external_inventory;
    EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }), c.error) << c.name;
    EXPECT_EQ(t->external_inventory, before) << c.name;
    EXPECT_TRUE(record()["manual_reduction_guard"].is_null()) << c.name;
    EXPECT_EQ(t->active_layer_sizes(), std::vector<double>{2}) << c.name;
  }
}

TEST_F(CyclePositionsTest, ProposedExternalEntriesAreRegistered) {
  manual_order("buy", "long", 2);
  auto t = trader();
  Json ledger = inventory(2);
  ledger["automatic_fill_isolation"] = true;
  ledger["entry_adjustments"] = Json::array({Json{{"additions", {{"long", 2.0}, {"short", 0.0}}}}});
  t->proposal = Json{{"ledger", ledger}, {"fill_ids", Json::array({"m1:t1"})}, {"actual", {{"long", 2}, {"short", 0}}}};

  t->check_cycle_positions();

  EXPECT_EQ(t->external_inventory, ledger);
  EXPECT_EQ(t->manual_fill_ids, Json::array({"m1:t1"}));
  EXPECT_EQ(record()["external_inventory"], ledger);
  EXPECT_NE(ctx_.main_log.text().find("已按完整成交记录将外部增仓"), std::string::npos);
  EXPECT_TRUE(t->guarded_inventory());
}

}  // namespace
}  // namespace harbrook::testing
