// External entries: position the operator opened by hand is proposed as
// inventory only from a complete fills history that explains the gap exactly;
// closes met on the way are attributed in time order; every incomplete or
// doubtful history is refused. The scan of a balanced contract runs on a
// 30-second timer of the monotonic clock.

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "ledger_fixture.h"
#include "testing/forwarding_exchange.h"

namespace harbrook::testing {
namespace {

// The real client, with hooks that edit the rows of fills history and order
// answers (or replace the fills answer) and count the reads.
class EditedExchange : public ForwardingExchange {
 public:
  using ForwardingExchange::ForwardingExchange;

  Json fills_history(const Json& p) override {
    ++fills_reads;
    if (!fills_answer.is_null()) return fills_answer;
    Json answer = inner_->fills_history(p);
    if (edit_fill && answer["data"].is_array()) {
      for (Json& row : answer["data"]) edit_fill(row);
    }
    return answer;
  }
  Json get_order(const Json& p) override {
    ++order_reads[p.value("ordId", "")];
    Json answer = inner_->get_order(p);
    if (edit_order && answer["data"].is_array()) {
      for (Json& row : answer["data"]) edit_order(row);
    }
    return answer;
  }

  std::function<void(Json&)> edit_fill;
  std::function<void(Json&)> edit_order;
  Json fills_answer;  // non-null: answered instead of the history
  int fills_reads = 0;
  std::map<std::string, int> order_reads;
};

// A trader whose entry planning is the real one, on a monotonic clock the test
// sets.
class EntriesTrader : public LedgerTrader {
 public:
  using LedgerTrader::LedgerTrader;
  Json plan_external_entries(const SideAmounts& actual, const SideAmounts& expected) override {
    return ManualReconciliation::plan_external_entries(actual, expected);
  }
  double _ledger_monotonic() override { return clock; }
  double clock = 1000;
};

class ExternalEntriesTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    edited_ = std::make_shared<EditedExchange>(client_);
  }
  void TearDown() override {
    edited_.reset();
    LedgerTest::TearDown();
  }

  // Reads the fills history through edited_; the reconcile floor is a whole
  // second a minute ago, so that every fill of this test lies after it.
  std::unique_ptr<EntriesTrader> entries_trader() {
    auto t = std::make_unique<EntriesTrader>(ctx_.context, kSymbol, sample_config(),
                                             ExchangeClients{edited_, client_, client_});
    t->manual_reconcile_after_ms = (static_cast<std::int64_t>(ledger_now()) - 60) * 1000;
    return t;
  }

  // Moves the simulator's clock on by 5 ms, so the next fill is strictly newer
  // than the ones before (the exchange cannot order fills within a millisecond).
  void later() {
    offset_ += std::chrono::milliseconds(5);
    sim_.set_clock_offset(offset_);
  }

  // The newest fill of the contract in the simulator.
  Json newest_fill() { return sim_.fills(okxsim::kDemoAccount)[0]; }
  static std::string fill_id(const Json& fill) {
    return fill["ordId"].get<std::string>() + ":" + fill["tradeId"].get<std::string>();
  }

  std::shared_ptr<EditedExchange> edited_;
  std::chrono::milliseconds offset_{0};
};

TEST_F(ExternalEntriesTest, MarketBuyByHandIsProposedAsANewLedger) {
  auto t = entries_trader();
  const std::string bought = manual_order("buy", "long", 2);
  const Json fill = newest_fill();

  const Json proposal = t->plan_external_entries(SideAmounts{2, 0}, SideAmounts{0, 0});

  ASSERT_FALSE(proposal.is_null());
  const Json& ledger = proposal["ledger"];
  EXPECT_EQ(ledger["version"], 1);
  EXPECT_EQ(ledger["symbol"], kSymbol);
  EXPECT_EQ(ledger["automatic_fill_isolation"], true);
  EXPECT_EQ(ledger["created_at"], static_cast<double>(t->manual_reconcile_after_ms / 1000));
  EXPECT_EQ(ledger["positions"], (Json{{"long", 2}, {"short", 0}}));
  EXPECT_EQ(ledger["orders"], Json::array());
  EXPECT_EQ(ledger["entry_order_filled"], (Json{{bought, 2}}));
  EXPECT_EQ(ledger["entry_after_ms"], std::stoll(fill["ts"].get<std::string>()));
  EXPECT_FALSE(ledger.contains("pending_close_allocation"));
  ASSERT_EQ(ledger["entry_adjustments"].size(), 1u);
  const Json& event = ledger["entry_adjustments"][0];
  EXPECT_EQ(event["additions"], (Json{{"long", 2}, {"short", 0}}));
  EXPECT_EQ(event["orders"], Json::array({bought}));
  EXPECT_EQ(event["fill_ids"], Json::array({fill_id(fill)}));
  EXPECT_NEAR(event["at"].get<double>(), ledger_now(), 60);
  EXPECT_EQ(proposal["fill_ids"], Json::array({fill_id(fill)}));
  EXPECT_EQ(proposal["actual"], (Json{{"long", 2}, {"short", 0}}));
  // Planning only proposes.
  EXPECT_TRUE(t->external_inventory.is_null());
  EXPECT_EQ(t->manual_fill_ids, Json::array());
}

TEST_F(ExternalEntriesTest, WorkingLimitBuyIsRegisteredPartByPart) {
  auto t = entries_trader();
  const std::string order = manual_order("buy", "long", 3, "limit", std::round(sim_.price(kSymbol) * 0.8));
  sim_.fill_order(okxsim::kDemoAccount, order, 0.5);
  later();
  sim_.fill_order(okxsim::kDemoAccount, order, 0.5);

  Json proposal = t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0});
  ASSERT_FALSE(proposal.is_null());
  EXPECT_EQ(proposal["ledger"]["positions"]["long"], 1.0);
  EXPECT_EQ(proposal["ledger"]["entry_order_filled"][order], 1.0);
  EXPECT_EQ(proposal["fill_ids"].size(), 2u);
  EXPECT_EQ(edited_->order_reads[order], 1);  // one read per order and scan

  // Registered (as the reconciliation step stores it); the order fills on.
  t->external_inventory = proposal["ledger"];
  for (const Json& id : proposal["fill_ids"]) t->manual_fill_ids.push_back(id);
  later();
  sim_.fill_order(okxsim::kDemoAccount, order, 2);
  const Json last = newest_fill();

  proposal = t->plan_external_entries(SideAmounts{3, 0}, SideAmounts{1, 0});
  ASSERT_FALSE(proposal.is_null());
  const Json& ledger = proposal["ledger"];
  EXPECT_EQ(ledger["positions"]["long"], 3.0);
  EXPECT_EQ(ledger["entry_order_filled"][order], 3.0);
  EXPECT_EQ(ledger["entry_after_ms"], std::stoll(last["ts"].get<std::string>()));
  EXPECT_EQ(proposal["fill_ids"], Json::array({fill_id(last)}));
  ASSERT_EQ(ledger["entry_adjustments"].size(), 2u);
  EXPECT_EQ(ledger["entry_adjustments"][1]["additions"], (Json{{"long", 2}, {"short", 0}}));
  EXPECT_EQ(ledger["created_at"], t->external_inventory["created_at"]);
}

// Buy 1 and sell it again by hand on a flat contract: the registration adds
// the long to the inventory with the sale allocated to it, and the manual-close
// step of the same position check takes it off again.
TEST_F(ExternalEntriesTest, RoundTripByHandEndsInAnEmptyLedger) {
  auto t = entries_trader();
  const std::string bought = manual_order("buy", "long", 1);
  later();
  manual_order("sell", "long", 1);
  const Json sale = newest_fill();

  const Json proposal = t->plan_external_entries(SideAmounts{0, 0}, SideAmounts{0, 0});
  ASSERT_FALSE(proposal.is_null());
  EXPECT_EQ(proposal["ledger"]["positions"]["long"], 1.0);
  EXPECT_EQ(proposal["ledger"]["pending_close_allocation"],
            (Json{{"fill_ids", Json::array({fill_id(sale)})}, {"external_reductions", {{"long", 1}, {"short", 0}}}}));

  t->clock += 30;  // the balanced contract's next scan is due
  t->check_cycle_positions();

  EXPECT_EQ(t->external_inventory["positions"], (Json{{"long", 0}, {"short", 0}}));
  EXPECT_EQ(t->external_inventory["entry_order_filled"], (Json{{bought, 1}}));
  EXPECT_FALSE(t->external_inventory.contains("pending_close_allocation"));
  EXPECT_EQ(t->manual_fill_ids.size(), 2u);
  EXPECT_EQ(record()["external_inventory"], t->external_inventory);
  EXPECT_TRUE(t->guarded_inventory());
}

// Engine long 3 in layers 1 and 2; by hand, 1 long is sold and then 2 bought.
// The sale came first, so it is the engine's: the inventory gets the 2 bought
// and the newest layer gives up 1.
TEST_F(ExternalEntriesTest, EarlierSaleIsTakenFromTheEngine) {
  auto t = entries_trader();
  engine_order("buy", "long", 3);
  hold_long_layers(*t, {1, 2}, sim_.price(kSymbol));
  later();
  manual_order("sell", "long", 1);
  later();
  manual_order("buy", "long", 2);
  ASSERT_EQ(position("long"), 4);

  const Json proposal = t->plan_external_entries(SideAmounts{4, 0}, SideAmounts{3, 0});
  ASSERT_FALSE(proposal.is_null());
  EXPECT_EQ(proposal["ledger"]["pending_close_allocation"]["external_reductions"], (Json{{"long", 0}, {"short", 0}}));

  t->check_cycle_positions();

  EXPECT_EQ(t->external_inventory["positions"], (Json{{"long", 2}, {"short", 0}}));
  EXPECT_EQ(t->active_layer_sizes(), (std::vector<double>{1, 1}));
  EXPECT_EQ(record()["external_inventory"], t->external_inventory);
}

TEST_F(ExternalEntriesTest, BalancedContractIsScannedEveryThirtySeconds) {
  auto t = entries_trader();
  const SideAmounts flat{0, 0};
  EXPECT_TRUE(t->plan_external_entries(flat, flat).is_null());
  EXPECT_EQ(edited_->fills_reads, 1);

  t->clock = 1029.9;
  EXPECT_TRUE(t->plan_external_entries(flat, flat).is_null());
  EXPECT_EQ(edited_->fills_reads, 1);
  t->clock = 1030;
  EXPECT_TRUE(t->plan_external_entries(flat, SideAmounts{0.000000005, 0}).is_null());  // within tolerance
  EXPECT_EQ(edited_->fills_reads, 2);

  // A gap is scanned on every check, timer or not.
  t->clock = 1031;
  t->plan_external_entries(SideAmounts{1, 0}, flat);
  t->plan_external_entries(SideAmounts{1, 0}, flat);
  EXPECT_EQ(edited_->fills_reads, 4);
  EXPECT_EQ(t->next_entry_scan_at, 1060);
}

// An isolated-margin buy by hand, sold again: the contract is balanced, but
// its scan refuses the opening. The refusal stands at every check until the
// next scan is due (it does not pass in between and stop the contract anew
// at every scan), and the next scan lifts it once its cause is gone.
TEST_F(ExternalEntriesTest, RefusalOfABalancedScanStandsUntilTheNextScan) {
  auto t = entries_trader();
  for (const char* side : {"buy", "sell"}) {
    Json params = order_params(side, "long", 1, "market", 0);
    params["tdMode"] = "isolated";
    sim_.manual_order(okxsim::kDemoAccount, params);
    later();
  }
  ASSERT_EQ(position("long"), 0);
  const std::string refused = std::string(kSymbol) + " 差额包含非普通新增开仓或跨登记时间的订单，需人工对账";
  const SideAmounts flat{0, 0};

  EXPECT_EQ(error_of([&] { t->plan_external_entries(flat, flat); }), refused);
  for (const double later_check : {1006.0, 1012.0, 1029.9}) {
    t->clock = later_check;
    EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }), refused) << later_check;
  }
  EXPECT_EQ(edited_->fills_reads, 1);

  t->clock = 1030;
  EXPECT_EQ(error_of([&] { t->plan_external_entries(flat, flat); }), refused);
  EXPECT_EQ(edited_->fills_reads, 2);

  // The cause goes (here: the orders read as cross margin): the next scan
  // passes, and so does every check until the one after.
  edited_->edit_order = [](Json& o) { o["tdMode"] = "cross"; };
  t->clock = 1060;
  EXPECT_EQ(error_of([&] { t->check_cycle_positions(); }), "(no error)");
  EXPECT_EQ(t->external_inventory["positions"], (Json{{"long", 0}, {"short", 0}}));  // the round trip, registered
  const int reads = edited_->fills_reads;
  t->clock = 1061;
  EXPECT_EQ(error_of([&] { t->plan_external_entries(flat, flat); }), "(no error)");
  EXPECT_EQ(edited_->fills_reads, reads);
}

TEST_F(ExternalEntriesTest, UnreadableHistoryStopsOnlyAContractWithAGap) {
  auto t = entries_trader();
  edited_->fills_answer = Json{{"code", "50011"}, {"msg", "Too Many Requests"}, {"data", Json::array()}};
  EXPECT_TRUE(t->plan_external_entries(SideAmounts{0, 0}, SideAmounts{0, 0}).is_null());
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0}); }),
            "无法读取旧仓挂单，请等待连接恢复");
}

// Ten full pages of the engine's own fills after the floor, then one more.
TEST_F(ExternalEntriesTest, HistoryBeyondTenPagesIsUnfinished) {
  auto t = entries_trader();
  // One millisecond apart: the exchange's ids of fills within one millisecond
  // could run out, and fewer rows would make fewer pages.
  const auto newest = static_cast<std::int64_t>(ledger_now() * 1000);
  for (int i = 0; i < 1001; ++i) {
    sim_.add_fill(okxsim::kDemoAccount,
                  Json{{"instId", kSymbol}, {"tag", kEngineTag}, {"ts", std::to_string(newest - i)}});
  }
  EXPECT_TRUE(t->plan_external_entries(SideAmounts{0, 0}, SideAmounts{0, 0}).is_null());
  EXPECT_EQ(edited_->fills_reads, 10);
  EXPECT_EQ(t->pauses, std::vector<double>(9, 0.1));
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0}); }),
            "外部增仓成交历史不完整，不能自动登记");
}

TEST_F(ExternalEntriesTest, MissingStartingPointIsRefused) {
  auto t = entries_trader();
  t->manual_reconcile_after_ms = 0;
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0}); }),
            "缺少外部成交核对起点，不能推断手动仓位");
  t->external_inventory = Json{{"version", 1},
                               {"symbol", kSymbol},
                               {"positions", {{"long", 0}, {"short", 0}}},
                               {"orders", Json::array()},
                               {"created_at", 0}};
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0}); }),
            std::string(kSymbol) + " 缺少旧仓登记时间，不能确认新增外部仓位");
}

// A market buy of 2 long by hand explains a gap of 2 unless one field of its
// fill or order says otherwise.
TEST_F(ExternalEntriesTest, DoubtfulFillsAndOrdersAreRefused) {
  auto t = entries_trader();
  manual_order("buy", "long", 2);
  const std::string sym = kSymbol;
  const std::string not_ordinary = sym + " 差额包含非普通新增开仓或跨登记时间的订单，需人工对账";
  const std::string bad_identity = sym + " 外部成交身份或方向无效，需人工对账";
  const std::int64_t floor = t->manual_reconcile_after_ms;
  using Edit = std::function<void(Json&)>;
  const Edit none;
  const struct {
    const char* name;
    Edit fill;
    Edit order;
    std::string error;
  } cases[] = {
      {"fill of another contract", [](Json& f) { f["instId"] = "ETH-USDT-SWAP"; }, none, "外部增仓成交记录交易对不一致"},
      {"fill without time", [](Json& f) { f["ts"] = ""; }, none, "外部增仓成交记录缺少时间"},
      {"fill without trade or bill id", [](Json& f) { f["tradeId"] = ""; f["billId"] = ""; }, none,
       "外部增仓成交记录缺少唯一标识"},
      {"order answer of another order", none, [](Json& o) { o["ordId"] = "1"; }, "无法确认外部增仓订单身份"},
      {"net position side", [](Json& f) { f["posSide"] = "net"; }, none, bad_identity},
      {"order side differs", none, [](Json& o) { o["side"] = "sell"; }, bad_identity},
      {"order not of the normal category", none, [](Json& o) { o["category"] = "partial_liquidation"; },
       bad_identity},
      {"fill of no size", [](Json& f) { f["fillSz"] = "0"; }, none, "外部成交数量无效"},
      {"neither opening nor closing", [](Json& f) { f["side"] = "hold"; }, [](Json& o) { o["side"] = "hold"; },
       "外部成交方向无效"},
      {"isolated margin", none, [](Json& o) { o["tdMode"] = "isolated"; }, not_ordinary},
      {"created before the floor", none, [&](Json& o) { o["cTime"] = std::to_string(floor - 1); }, not_ordinary},
      {"post-only order", none, [](Json& o) { o["ordType"] = "post_only"; }, not_ordinary},
      {"child of a conditional order", none, [](Json& o) { o["algoId"] = "7"; }, not_ordinary},
      {"reduce-only", none, [](Json& o) { o["reduceOnly"] = "true"; }, not_ordinary},
      {"still live", none, [](Json& o) { o["state"] = "live"; }, not_ordinary},
      {"filled below its size", none, [](Json& o) { o["sz"] = "3"; }, not_ordinary},
      {"partially filled to its size", none, [](Json& o) { o["state"] = "partially_filled"; }, not_ordinary},
      {"filled above its size", none,
       [](Json& o) {
         o["state"] = "partially_filled";
         o["sz"] = "1";
       },
       not_ordinary},
      {"fills missing from the history", none,
       [](Json& o) {
         o["state"] = "partially_filled";
         o["sz"] = "4";
         o["accFillSz"] = "3";
       },
       "外部增仓订单成交明细不完整，不能自动登记"},
  };
  for (const auto& c : cases) {
    edited_->edit_fill = c.fill;
    edited_->edit_order = c.order;
    EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{2, 0}, SideAmounts{0, 0}); }), c.error) << c.name;
  }

  edited_->edit_fill = none;
  edited_->edit_order = none;
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{1.5, 0}, SideAmounts{0, 0}); }),
            sym + " 实际增仓差额与外部开仓成交不一致，等待同步或人工对账");
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{2, 0}, SideAmounts{0, 0}); }), "(no error)");
}

// Buy 2 long by hand, then sell 1: the order of the two decides whom the sale
// belongs to.
TEST_F(ExternalEntriesTest, ClosesThatCannotBeOrderedOrPlacedAreRefused) {
  auto t = entries_trader();
  manual_order("buy", "long", 2);
  later();
  manual_order("sell", "long", 1);
  const std::string same_ms = newest_fill()["ts"];

  // Sale first with no engine position to take it from: more was closed than held.
  edited_->edit_fill = [](Json& f) { f["ts"] = f["side"] == "sell" ? "1" : f["ts"]; };
  t->manual_reconcile_after_ms = 1;
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0}); }),
            "外部成交序列出现超额平仓，需人工对账");

  edited_->edit_fill = [&](Json& f) { f["ts"] = same_ms; };
  EXPECT_EQ(error_of([&] { t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0}); }),
            "同毫秒外部开平仓顺序无法确认，需人工对账");

  // In their true order the sale comes out of the bought 2.
  edited_->edit_fill = nullptr;
  const Json proposal = t->plan_external_entries(SideAmounts{1, 0}, SideAmounts{0, 0});
  ASSERT_FALSE(proposal.is_null());
  EXPECT_EQ(proposal["ledger"]["positions"]["long"], 2.0);
  EXPECT_EQ(proposal["ledger"]["pending_close_allocation"]["external_reductions"], (Json{{"long", 1}, {"short", 0}}));
}

// Fills that are already accounted for explain nothing: the gap stays and the
// position check reports it.
TEST_F(ExternalEntriesTest, AccountedFillsAreSkipped) {
  const std::string bought = manual_order("buy", "long", 2);
  const Json fill = newest_fill();
  const std::int64_t ts = std::stoll(fill["ts"].get<std::string>());
  const Json ledger{{"version", 1},
                    {"symbol", kSymbol},
                    {"positions", {{"long", 0}, {"short", 0}}},
                    {"orders", Json::array()},
                    {"created_at", 1.0},
                    {"entry_after_ms", ts + 1}};
  const struct {
    const char* name;
    std::function<void(EntriesTrader&)> setup;
    int order_reads;
  } cases[] = {
      {"the take-profit order", [&](EntriesTrader& x) { x.pending_exit_order_id = bought; }, 0},
      {"a completed cycle's order",
       [&](EntriesTrader& x) { x.completed_cycles = Json::array({Json{{"ordId", bought}}}); }, 0},
      {"a fill taken over before", [&](EntriesTrader& x) { x.manual_fill_ids = Json::array({fill_id(fill)}); }, 0},
      {"a fill carrying the engine tag",
       [&](EntriesTrader&) { edited_->edit_fill = [](Json& f) { f["tag"] = kEngineTag; }; }, 0},
      {"an order of the engine",
       [&](EntriesTrader&) { edited_->edit_order = [](Json& o) { o["clOrdId"] = "ORVOR0123"; }; }, 1},
      {"an opening older than the last registration", [&](EntriesTrader& x) { x.external_inventory = ledger; }, 1},
  };
  for (const auto& c : cases) {
    auto fresh = entries_trader();
    edited_->edit_fill = nullptr;
    edited_->edit_order = nullptr;
    edited_->order_reads.clear();
    c.setup(*fresh);
    EXPECT_TRUE(fresh->plan_external_entries(SideAmounts{2, 0}, SideAmounts{0, 0}).is_null()) << c.name;
    EXPECT_EQ(edited_->order_reads[bought], c.order_reads) << c.name;
  }
}

}  // namespace
}  // namespace harbrook::testing
