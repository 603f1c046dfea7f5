// Manual closes read from the fills history: taken off the records in the fixed
// order (inventory, parked cycles, newest layers) only when the fills explain
// the drop exactly; resting close orders are cancelled or reduced under a saved
// plan that a restart completes without sending anything twice.

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "ledger_fixture.h"

namespace harbrook::testing {
namespace {

// Runs the ledger's position check against a simulator whose long position was lowered from
// outside the trader. A helper first brings the exchange and the trader's records into agreement
// and saves them; the test then makes the position fall and calls check_cycle_positions. What
// follows is compared in three places: the records in memory, the saved state file, and the cancel
// and amend calls the simulator counted. The order matters, because a record saved before the
// exchange agrees with it would add a difference of its own to the drop under test. The
// parameterised suite at the end begins with a plan already saved and changes the exchange before
// it is completed.
class ManualClosesTest : public LedgerTest {
 protected:
  // Engine long position of 3 held as layers 1 and 2.
  std::unique_ptr<LedgerTrader> long_layers_1_2() {
    auto t = trader();
    // Fills of earlier scenarios in this test lie before the reconcile floor.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The floor is cut down to whole milliseconds, so a fill from the same millisecond would still
    // count; the short sleep makes earlier fills strictly older. The buy below comes after the
    // floor, and its engine tag keeps it from being taken for an opening by hand.
    t->manual_reconcile_after_ms = static_cast<std::int64_t>(ledger_now() * 1000);
    engine_order("buy", "long", 3);
    // The layers must add up to the position just bought (1 + 2 = 3), otherwise the check would
    // see a difference before any manual close. This call also writes the state file.
    hold_long_layers(*t, {1, 2}, sim_.price(kSymbol));
    return t;
  }

  // A parked long cycle (take profit of 1 at a high price, 0.5 filled) beside
  // an enrolled long of 0.2; the exchange holds 0.7 long.
  std::unique_ptr<LedgerTrader> parked_cycle_beside_inventory() {
    Json config = sample_config();
    config["rollover_on_tp"] = true;
    auto t = trader(config);
    engine_order("buy", "long", 1);
    tp_price_ = high_price();
    // The same client id goes into the parked record below. An order with an engine id that no
    // record names stops the contract.
    tp_id_ = engine_order("sell", "long", 1, "limit", tp_price_, "ORVOTPBTCUSDT7");
    // Half of the take profit fills, which leaves 0.5 of this cycle open; with the inventory of
    // 0.2 that makes the 0.7 set next.
    sim_.fill_order(okxsim::kDemoAccount, tp_id_, 0.5);
    // The older inventory of 0.2 came from no fill of this history.
    sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 0.7, sim_.price(kSymbol));
    const double now = ledger_now();
    // The record mirrors the resting order: size 1.0 less filled 0.5 gives remaining 0.5. If these
    // figures differed from the exchange, planning a reduction would be refused.
    t->parked_cycles = Json::array({Json{{"ordId", tp_id_},
                                         {"clOrdId", "ORVOTPBTCUSDT7"},
                                         {"side", "long"},
                                         {"size", 1.0},
                                         {"filled", 0.5},
                                         {"price", tp_price_},
                                         {"created_at", now},
                                         {"remaining", 0.5},
                                         {"state", "partially_filled"},
                                         {"updated_at", now},
                                         {"next_entry_at", now}}});
    // Fills older than the inventory's creation do not explain a drop, so it is dated a minute
    // back and a sale made later in the test counts.
    t->external_inventory = Json{{"version", 1},
                                 {"symbol", kSymbol},
                                 {"positions", {{"long", 0.2}, {"short", 0}}},
                                 {"orders", Json::array()},
                                 {"created_at", now - 60}};
    t->_save_strategy_state();
    return t;
  }

  // A sale of `size` long by hand that leaves `after` long. The exchange keeps
  // back what resting close orders reserve, so the sale is made from a position
  // with room to spare, which is then set to what it would be.
  void manual_sale(double size, double after) {
    // For a sale of 0.3 that leaves 0.4, the position is first set to 1.0. The parked take profit
    // reserves its open 0.5, so 0.5 is free and the sale passes; from the real 0.7 only 0.2 would
    // be free.
    sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", after + 2 * size, sim_.price(kSymbol));
    manual_order("sell", "long", size);
    // Setting the position adds no fill, so the history shows the sale alone while the position
    // ends at the wanted figure.
    sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", after, sim_.price(kSymbol));
  }
  // The long falls from 0.7 to 0.4, more than the inventory of 0.2 can cover, so 0.1 has to come
  // from the parked cycle.
  void manual_sale_of_0_3() { manual_sale(0.3, 0.4); }

  std::string tp_id_;
  double tp_price_ = 0;
};

TEST_F(ManualClosesTest, PartialCloseByHandComesOffTheNewestLayers) {
  auto t = long_layers_1_2();
  const std::string manual = manual_order("sell", "long", 1.5);
  // The history lists the newest fill first, and the assertion below makes sure that entry 0 is
  // the sale and not the opening buy.
  const Json fill = sim_.fills(okxsim::kDemoAccount)[0];
  ASSERT_EQ(fill["ordId"], manual);

  t->check_cycle_positions();

  // The whole 1.5 comes out of the newest layer: 2 becomes 0.5 and layer 1 stays untouched, so
  // layer_idx still points at the second layer.
  EXPECT_EQ(t->active_layer_sizes(), (std::vector<double>{1, 0.5}));
  EXPECT_EQ(t->layer_idx, 1);
  EXPECT_TRUE(t->manual_reduction_guard.is_null());
  ASSERT_EQ(t->manual_adjustments.size(), 1u);
  const Json event = t->manual_adjustments[0];
  EXPECT_EQ(event["reductions"], (Json{{"long", 1.5}, {"short", 0.0}}));
  EXPECT_EQ(event["remaining"], (Json{{"long", 1.5}, {"short", 0.0}}));
  EXPECT_EQ(event["fully_flat"], false);
  EXPECT_EQ(event["orders"], Json::array({manual}));
  // A fill is remembered as order id and trade id together, since one order can fill in several
  // trades.
  EXPECT_EQ(t->manual_fill_ids, Json::array({manual + ":" + fill["tradeId"].get<std::string>()}));
  // The floor moves to the fill's own millisecond and not past it, so the remembered id is what
  // tells this fill from another of the same millisecond.
  EXPECT_EQ(t->manual_reconcile_after_ms, std::stoll(fill["ts"].get<std::string>()));

  const Json saved = record();
  EXPECT_EQ(saved["layer_sizes"], Json::array({1.0, 0.5}));
  EXPECT_EQ(saved["manual_adjustments"], t->manual_adjustments);
  EXPECT_TRUE(saved["manual_reduction_guard"].is_null());

  // Taken over once: the next check finds nothing to do.
  t->check_cycle_positions();
  EXPECT_EQ(t->manual_adjustments.size(), 1u);
}

TEST_F(ManualClosesTest, UnexplainedDropsStopTheContractAndChangeNothing) {
  static const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"no fill at all", "实际仓位差额与外部平仓成交不一致，等待同步后再核对"},
      {"an opening fill by hand", "发现外部开仓或非普通平仓，不能作为手动减仓接管"},
      {"the fill is older than the floor", "实际仓位差额与外部平仓成交不一致，等待同步后再核对"},
      {"the close is an unregistered engine order", "实际仓位差额与外部平仓成交不一致，等待同步后再核对"},
      {"the inventory was created beyond any time", "实际仓位差额与外部平仓成交不一致，等待同步后再核对"},
  };
  // The cases share one simulator and one state file, so each has to rebuild its starting point.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left over, so that the buy of 3 in the helper ends at exactly 3.
    sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 0, 0);
    auto t = long_layers_1_2();
    const std::string name = c.name;
    if (name == "no fill at all") {
      sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 1.5, sim_.price(kSymbol));
    } else if (name == "an opening fill by hand") {
      // Bought and sold quantities net to the same drop (3 + 0.5 - 2 = 1.5), yet the opening by
      // hand is refused with an error of its own.
      manual_order("buy", "long", 0.5);
      manual_order("sell", "long", 2);
    } else if (name == "the fill is older than the floor") {
      manual_order("sell", "long", 1.5);
      // One millisecond past the sale's time is enough to put it before the floor, so the drop of
      // 1.5 has no fill left to explain it.
      t->manual_reconcile_after_ms = std::stoll(sim_.fills(okxsim::kDemoAccount)[0]["ts"].get<std::string>()) + 1;
    } else if (name == "the inventory was created beyond any time") {
      // Its creation time in milliseconds is past the 64-bit range: every fill is older.
      t->external_inventory = Json{{"version", 1},
                                   {"symbol", kSymbol},
                                   {"positions", {{"long", 0}, {"short", 0}}},
                                   {"orders", Json::array()},
                                   {"created_at", 1e30}};
      manual_order("sell", "long", 1.5);
    } else {
      // The position falls by 1.5 as in a manual close, but the order carries the engine tag and
      // an engine client id, so its fill is not counted as an external one.
      engine_order("sell", "long", 1.5);
    }
    EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }), c.error);
    EXPECT_EQ(t->active_layer_sizes(), (std::vector<double>{1, 2}));
    EXPECT_TRUE(t->manual_adjustments.empty());
    // Read from the file: no plan was saved, so a restart would find nothing to complete.
    EXPECT_TRUE(record()["manual_reduction_guard"].is_null());
    EXPECT_EQ(record()["layer_sizes"], Json::array({1.0, 2.0}));
  }
  EXPECT_EQ(sim_.call_count("cancel_order") + sim_.call_count("amend_order"), 0);
}

TEST_F(ManualClosesTest, UnregisteredEngineOrderStopsTheContract) {
  auto t = parked_cycle_beside_inventory();
  // The order only rests, so the position still matches the records at 0.7 and the error can come
  // from the order alone.
  engine_order("sell", "long", 0.1, "limit", high_price(), "ORVOSTRAY1");
  EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }), "存在未登记到轮次的委托，请先对账");

  // Without an inventory ledger the order list comes to the comparison itself.
  const Json orders = Json::array({Json{{"instId", kSymbol}, {"ordId", "9"}, {"clOrdId", "ORVOX1"}}});
  const Json positions = Json::array({Json{{"instId", kSymbol}, {"posSide", "long"}, {"pos", "0.7"}}});
  EXPECT_EQ(error_of([&] { t->reconcile_cycles(positions, orders); }), "存在未登记到轮次的委托，请先对账");
  // Naming order 9 as the pending exit registers it; the same positions and orders then pass.
  t->pending_exit_order_id = "9";
  t->in_position = false;
  EXPECT_NO_THROW(t->reconcile_cycles(positions, orders));
}

TEST_F(ManualClosesTest, CloseTakesInventoryThenAmendsParkedTakeProfitToItsRest) {
  auto t = parked_cycle_beside_inventory();
  manual_sale_of_0_3();

  t->check_cycle_positions();

  // The sale of 0.3 first empties the inventory of 0.2, and the last 0.1 comes off the parked
  // cycle. Its remaining goes from 0.5 to 0.4, and its size becomes filled plus remaining, 0.5 +
  // 0.4 = 0.9. These comparisons are exact, and plain doubles would give 0.3 - 0.2 as
  // 0.09999999999999998, so the amounts have to be worked out as decimals.
  EXPECT_EQ(t->external_inventory["positions"]["long"], 0.0);
  ASSERT_EQ(t->parked_cycles.size(), 1u);
  EXPECT_EQ(t->parked_cycles[0]["remaining"], 0.4);
  EXPECT_EQ(t->parked_cycles[0]["size"], 0.9);
  EXPECT_EQ(t->parked_cycles[0]["manual_reduced"], 0.1);
  const auto amends = sim_.requests("amend_order");
  ASSERT_EQ(amends.size(), 1u);
  // The new size sent to the exchange is the order's total including what has already filled, not
  // the open 0.4.
  EXPECT_NE(amends[0].body.find("\"newSz\":\"0.9\""), std::string::npos) << amends[0].body;
  EXPECT_EQ(sim_.order(okxsim::kDemoAccount, tp_id_)["sz"], "0.9");
  EXPECT_EQ(record()["parked_cycles"], t->parked_cycles);
}

TEST_F(ManualClosesTest, DeathAfterAmendIsRecognisedOnRestart) {
  {
    auto t = parked_cycle_beside_inventory();
    manual_sale_of_0_3();
    t->saves_before_crash = 1;  // the plan is saved; the process dies at the save that applies it
    EXPECT_THROW(t->check_cycle_positions(), SimulatedCrash);
  }
  const Json pending = record()["manual_reduction_guard"];
  ASSERT_FALSE(pending.is_null());
  EXPECT_EQ(pending["actions"][0]["role"], "parked");
  EXPECT_EQ(pending["actions"][0]["remaining"], 0.4);
  // The amend went out between the two saves, so the exchange is already changed while the file
  // still holds only the plan.
  EXPECT_EQ(sim_.call_count("amend_order"), 1);

  // This trader knows only what the state file holds, so the pending plan is all it has to finish
  // the reduction with.
  auto restarted = trader();
  restarted->check_cycle_positions();
  EXPECT_EQ(sim_.call_count("amend_order"), 1);  // found at its target, not sent again
  EXPECT_TRUE(restarted->manual_reduction_guard.is_null());
  EXPECT_EQ(restarted->parked_cycles[0]["size"], 0.9);
  EXPECT_EQ(restarted->external_inventory["positions"]["long"], 0.0);
  EXPECT_EQ(record()["manual_adjustments"].size(), 1u);
}

TEST_F(ManualClosesTest, ActiveExitOrderIsCancelledAndForgotten) {
  auto t = long_layers_1_2();
  const std::string exit_id = engine_order("sell", "long", 3, "limit", high_price(), "ORVOTPBTCUSDT9");
  sim_.fill_order(okxsim::kDemoAccount, exit_id, 1);
  t->pending_exit_order_id = exit_id;
  t->pending_exit_cl_ord_id = "ORVOTPBTCUSDT9";
  t->pending_exit_px = high_price();
  t->pending_exit_sz = 3;
  // With 1 of the exit filled, the exchange holds 2 while the layers still add up to 3; the
  // recorded fill accounts for that difference.
  t->pending_exit_filled = 1;
  t->_save_strategy_state();
  manual_sale(0.5, 1.5);

  t->check_cycle_positions();

  // Both the exit's fill of 1 and the manual 0.5 come off the layers: 3 - 1 - 0.5 = 1.5, all of it
  // from the newest layer, which goes from 2 to 0.5.
  EXPECT_EQ(t->active_layer_sizes(), (std::vector<double>{1, 0.5}));
  EXPECT_TRUE(t->pending_exit_order_id.empty());
  // Unlike a parked take profit, which is amended to its rest, the active exit is cancelled and
  // its id cleared from the records.
  EXPECT_EQ(sim_.call_count("cancel_order"), 1);
  EXPECT_EQ(sim_.order(okxsim::kDemoAccount, exit_id)["state"], "canceled");
  EXPECT_EQ(record()["pending_exit_order_id"], "");
}

TEST_F(ManualClosesTest, FlatSideCancelsTheEnrolledCloseOrdersLeftOnIt) {
  sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 1, sim_.price(kSymbol));
  const double price = high_price();
  // A close order placed by hand, without an engine id; listing it in the inventory's orders below
  // is what ties it to the ledger.
  const std::string enrolled = manual_order("sell", "long", 1, "limit", price);
  auto t = trader();
  t->external_inventory = Json{{"version", 1},
                               {"symbol", kSymbol},
                               {"positions", {{"long", 1.0}, {"short", 0}}},
                               {"orders", Json::array({Json{{"instId", kSymbol},
                                                            {"ordId", enrolled},
                                                            {"side", "sell"},
                                                            {"posSide", "long"},
                                                            {"ordType", "limit"},
                                                            {"sz", "1"},
                                                            {"px", number_text(price)},
                                                            {"accFillSz", "0"},
                                                            {"state", "live"}}})},
                               {"created_at", ledger_now() - 60}};
  t->_save_strategy_state();
  manual_sale(1, 0);

  t->check_cycle_positions();

  EXPECT_EQ(t->external_inventory["positions"]["long"], 0.0);
  // The cancelled order stays in the inventory as a row with its final state instead of being
  // removed.
  EXPECT_EQ(t->external_inventory["orders"][0]["state"], "canceled");
  EXPECT_EQ(sim_.order(okxsim::kDemoAccount, enrolled)["state"], "canceled");
  EXPECT_EQ(sim_.call_count("cancel_order"), 1);
  // Nothing is left on either side, in contrast to the partial close above, where 1.5 long
  // remained and the flag was false.
  EXPECT_EQ(t->manual_adjustments[0]["fully_flat"], true);
}

TEST_F(ManualClosesTest, PlanRefusesAnOrderThatChangedSincePlanned) {
  auto t = parked_cycle_beside_inventory();
  // Changed in memory after the helper's save, so the parked record and the resting order disagree
  // by 1 in price when the plan is made.
  t->parked_cycles[0]["price"] = tp_price_ + 1;  // the records hold another price than the exchange
  t->parked_cycles[0]["state"] = "live";
  manual_sale_of_0_3();
  const std::string error = error_of([&] { t->check_cycle_positions(); });
  EXPECT_EQ(error, "制定减仓方案时平仓委托发生变化，等待重新同步");
  // The refusal comes before a plan is saved, so no half-made plan can be picked up later.
  EXPECT_TRUE(record()["manual_reduction_guard"].is_null());
  EXPECT_EQ(t->external_inventory["positions"]["long"], 0.2);  // the check put the ledger back
  EXPECT_EQ(sim_.call_count("amend_order"), 0);
}

// A saved plan that cannot be completed stays pending and changes no record;
// every case starts from a plan whose first amend the exchange refused.
struct CompletionRefusal {
  const char* name;
  const char* error;
  bool whole;  // false: the message begins so (a refused answer follows)
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the struct's
// namespace; without it a failing case would print the parameter as raw bytes.
void PrintTo(const CompletionRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// ManualClosesTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PlanCompletionTest : public ManualClosesTest, public ::testing::WithParamInterface<CompletionRefusal> {};

TEST_P(PlanCompletionTest, KeepsThePlanPendingAndTheRecordsUnchanged) {
  const CompletionRefusal& c = GetParam();
  auto t = parked_cycle_beside_inventory();
  manual_sale_of_0_3();
  okxsim::Fault refused;
  // The plan is saved before the amend is sent, so refusing the amend leaves a pending plan and
  // unchanged records, the state the cases start from.
  sim_.inject_fault("amend_order", refused);
  std::string error = error_of([&] { t->check_cycle_positions(); });
  const Json saved = record();
  ASSERT_FALSE(saved["manual_reduction_guard"].is_null()) << error;

  const std::string name = c.name;
  if (name != "amend refused") {
    if (name == "order unreadable") {
      sim_.inject_fault("get_order", refused);
    } else if (name == "filled further meanwhile") {
      // The plan was made with 0.5 filled; another 0.1 makes the order's filled quantity differ
      // from it.
      sim_.fill_order(okxsim::kDemoAccount, tp_id_, 0.1);
    } else if (name == "cancelled by hand meanwhile") {
      sim_.cancel_order(okxsim::kDemoAccount, tp_id_);
    } else if (name == "position grew meanwhile") {
      // The plan expects 0.4 long after the sale; 0.5 no longer fits it.
      sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 0.5, sim_.price(kSymbol));
    }
    // Calls the completion directly instead of going through check_cycle_positions, so the message
    // compared is the completion's own.
    error = error_of([&] { t->_finish_manual_reduction(); });
  }

  // For a refused amend only the beginning is compared, cut to the byte length of the expected
  // text, because the rest of the exchange's answer follows it.
  EXPECT_EQ(c.whole ? error : error.substr(0, std::string(c.error).size()), c.error) << error;
  const Json now = record();
  EXPECT_EQ(now["manual_reduction_guard"], saved["manual_reduction_guard"]);
  EXPECT_EQ(now["parked_cycles"], saved["parked_cycles"]);
  // A half-applied plan would show here as 0.4 remaining, and in the next line as an inventory of
  // 0 instead of 0.2.
  EXPECT_EQ(now["parked_cycles"][0]["remaining"], 0.5);
  EXPECT_EQ(now["external_inventory"]["positions"]["long"], 0.2);
  EXPECT_TRUE(now["manual_adjustments"].empty());
  EXPECT_EQ(t->manual_reduction_guard, saved["manual_reduction_guard"]);
  EXPECT_EQ(t->parked_cycles, saved["parked_cycles"]);
  EXPECT_TRUE(t->manual_adjustments.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PlanCompletionTest,
    ::testing::Values(CompletionRefusal{"amend refused", "同步手动减仓后的平仓委托失败: {\"code\": \"50001\"", false},
                      CompletionRefusal{"order unreadable", "减仓挂单调整尚未确认", true},
                      CompletionRefusal{"filled further meanwhile", "减仓调整期间委托继续成交或参数变化，请先对账", true},
                      CompletionRefusal{"cancelled by hand meanwhile", "减仓挂单调整尚未确认，请等待下一轮", true},
                      CompletionRefusal{"position grew meanwhile", "减仓调整期间仓位再次变化，已保留调整记录", true}),
    [](const ::testing::TestParamInfo<CompletionRefusal>& info) {
      std::string id;
      // GoogleTest accepts only letters, digits and underscores in test names, so "amend refused"
      // becomes "amend_refused". The names must still differ after the replacement. The cast is
      // needed because isalnum is undefined for negative char values.
      for (const char ch : std::string(info.param.name)) id += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return id;
    });

}  // namespace
}  // namespace harbrook::testing
