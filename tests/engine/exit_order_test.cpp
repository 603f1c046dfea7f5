// The combined take-profit order against the simulator: placed with its id,
// price text and size, followed while it rests, filled, cancelled after a
// partial fill, cancelled by the engine, and refused cancels.

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/strategy_order.h"
#include "trading_fixture.h"

namespace harbrook::testing {
namespace {

class ExitOrderTest : public TradingTest {
 protected:
  // Two layers (1 and 3 contracts) and the combined take-profit order for
  // both at 55.5, resting on the exchange.
  SymbolTrader& with_take_profit(const Json& overrides = Json::object()) {
    SymbolTrader& t = make_trader(overrides);
    open_layers(2);
    t._place_take_profit_all("long", 55.5, 4);
    return t;
  }
};

TEST_F(ExitOrderTest, PlacedWithItsIdPriceTextAndSize) {
  SymbolTrader& t = with_take_profit();
  const Json sent = sent_orders().back();
  EXPECT_EQ(sent["ordType"], "limit");
  EXPECT_EQ(sent["side"], "sell");
  EXPECT_EQ(sent["posSide"], "long");
  EXPECT_EQ(sent["px"], "55.5");
  EXPECT_EQ(sent["sz"], "4");
  EXPECT_EQ(sent["tag"], kEngineTag);
  EXPECT_EQ(sent["stpMode"], "cancel_maker");
  const std::string id = sent["clOrdId"];
  EXPECT_EQ(id.rfind("ORVOTPTSTUSDTS", 0), 0u) << id;

  EXPECT_TRUE(t._has_pending_exit_order());
  EXPECT_FALSE(t.pending_exit_order_id.empty());
  EXPECT_EQ(t.pending_exit_cl_ord_id, id);
  EXPECT_EQ(t.pending_exit_px, 55.5);
  EXPECT_EQ(t.pending_exit_sz, 4);
  EXPECT_NEAR(t.pending_exit_created_at, epoch_seconds(), 5);
  const Json saved = env.record(kContract);
  EXPECT_EQ(saved["pending_exit_order_id"], t.pending_exit_order_id);
  EXPECT_EQ(saved["pending_exit_cl_ord_id"], id);
}

TEST_F(ExitOrderTest, PriceIsSentPositionallyAtTheContractsDecimals) {
  static const struct {
    double price;
    int jgjd;
    const char* px;
  } cases[] = {
      {0.000015, 7, "0.000015"},     // a contract priced below 0.0001
      {0.00001549, 7, "0.0000155"},  // rounded to jgjd decimals
      {0.00000004, 8, "0.00000004"},
      {55.555, 2, "55.56"},          // exact halves go to the even digit
      {55.545, 2, "55.54"},
      {1234567.5, 0, "1234568"},
      {49, 2, "49"},
  };
  for (const auto& c : cases) {
    // A contract whose tick has the configured decimals (the exchange refuses a price off its tick).
    const std::string tick = c.jgjd == 0 ? "1" : "0." + std::string(static_cast<size_t>(c.jgjd - 1), '0') + "1";
    sim.set_instrument(Json{{"instId", kContract}, {"tickSz", tick}});
    // A short's take profit buys below the market, so the order rests.
    SymbolTrader& t = make_trader(Json{{"jgjd", c.jgjd}});
    ASSERT_TRUE(t._open_layer(0, 1.0, "short"));
    t._place_take_profit_all("short", c.price, 1);
    EXPECT_EQ(sent_orders().back()["px"], c.px) << c.price;
    // Recorded as sent: following it finds the order unchanged.
    EXPECT_EQ(t.pending_exit_px, std::stod(c.px)) << c.price;
    EXPECT_EQ(env.record(kContract)["pending_exit_px"], std::stod(c.px)) << c.price;
    EXPECT_TRUE(t._sync_pending_exit_order()) << c.price;
    EXPECT_TRUE(t._cancel_pending_exit_order("触发止损")) << c.price;
  }
}

TEST_F(ExitOrderTest, FollowedWhileLiveThenFilledEndsTheCycleWithPause) {
  SymbolTrader& t = with_take_profit(Json{{"sjjg", 300}});
  EXPECT_TRUE(t._sync_pending_exit_order());
  EXPECT_TRUE(t.in_position);
  EXPECT_TRUE(t._has_pending_exit_order());

  sim.fill_order(okxsim::kDemoAccount, t.pending_exit_order_id, 1.0);  // partially filled: still waiting
  EXPECT_TRUE(t._sync_pending_exit_order());
  EXPECT_EQ(t.pending_exit_filled, 1.0);

  sim.fill_order(okxsim::kDemoAccount, t.pending_exit_order_id);
  EXPECT_TRUE(t._sync_pending_exit_order());
  EXPECT_FALSE(t.in_position);
  EXPECT_FALSE(t._has_pending_exit_order());
  EXPECT_TRUE(t.layer_sizes.is_null());
  EXPECT_NEAR(t.sleep_until, epoch_seconds() + 300, 5);
  EXPECT_NE(log_text().find(std::string(kContract) + " 最后一层合并限价平仓单已成交 @ 55.5 数量 4.0，休眠 300.0 秒"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(env.record(kContract)["pending_exit_order_id"], "");
  EXPECT_FALSE(t._sync_pending_exit_order());  // nothing recorded any more
}

TEST_F(ExitOrderTest, CancelledOnTheExchangeTakesFilledPartOffNewestLayers) {
  SymbolTrader& t = with_take_profit();
  sim.fill_order(okxsim::kDemoAccount, t.pending_exit_order_id, 3.5);
  sim.cancel_order(okxsim::kDemoAccount, t.pending_exit_order_id);
  EXPECT_FALSE(t._sync_pending_exit_order());
  EXPECT_EQ(t.layer_sizes, Json::array({0.5}));
  EXPECT_EQ(t.layer_idx, 0);
  EXPECT_EQ(t.fill_prices.size(), 1u);
  EXPECT_EQ(t.layer_highs.size(), 1u);
  EXPECT_TRUE(t.in_position);
  EXPECT_FALSE(t._has_pending_exit_order());
  EXPECT_NE(log_text().find(std::string(kContract) + " 合并限价平仓单已取消，清除挂单记录并重新等待条件"), std::string::npos);
  EXPECT_EQ(env.record(kContract)["layer_sizes"], Json::array({0.5}));
}

TEST_F(ExitOrderTest, CancelledAfterEverythingFilledResetsThePosition) {
  // The simulator never cancels a fully filled order; a scripted answer does.
  auto scripted = std::make_shared<ScriptedExchange>();
  SymbolTrader& t = make_trader(Json::object(), scripted);
  t.in_position = true;
  t.layer_idx = 1;
  t.layer_sizes = Json::array({1.0, 2.0});
  t.fill_prices = t.layer_highs = {50, 48};
  t.pending_exit_order_id = "9";
  t.pending_exit_px = 55.5;
  t.pending_exit_sz = 3;
  scripted->answers["get_order"] = ScriptedExchange::ok(Json::array(
      {{{"instId", kContract}, {"ordId", "9"}, {"posSide", "long"}, {"side", "sell"}, {"ordType", "limit"},
        {"sz", "3"}, {"px", "55.5"}, {"accFillSz", "3"}, {"state", "canceled"}}}));
  EXPECT_FALSE(t._sync_pending_exit_order());
  EXPECT_FALSE(t.in_position);
  EXPECT_EQ(t.layer_idx, -1);
  EXPECT_TRUE(t.fill_prices.empty());
  EXPECT_FALSE(t._has_pending_exit_order());
}

TEST_F(ExitOrderTest, AnOrderThatNoLongerMatchesItsRecordStopsTheTrader) {
  static const struct {
    const char* name;
    std::function<void(SymbolTrader&)> change;
    const char* message;
  } cases[] = {
      {"price", [](SymbolTrader& t) { t.pending_exit_px = 56; }, "新策略止盈委托参数不一致"},
      {"size", [](SymbolTrader& t) { t.pending_exit_sz = 5; }, "新策略止盈委托参数不一致"},
      {"side", [](SymbolTrader& t) { t.position_side = "short"; }, "新策略止盈委托参数不一致"},
      {"order id", [](SymbolTrader& t) { t.pending_exit_order_id += "1"; }, ""},  // unknown id: kept, waited on
  };
  for (const auto& c : cases) {
    SymbolTrader& t = with_take_profit();
    c.change(t);
    if (*c.message) {
      try {
        t._sync_pending_exit_order();
        ADD_FAILURE() << c.name;
      } catch (const ConflictError& e) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    } else {
      EXPECT_TRUE(t._sync_pending_exit_order()) << c.name;
    }
    EXPECT_TRUE(t._has_pending_exit_order()) << c.name;
    EXPECT_TRUE(t.in_position) << c.name;
  }
}

TEST_F(ExitOrderTest, UnreadableQueriesKeepTheOrderAndWait) {
  SymbolTrader& t = with_take_profit();
  okxsim::Fault refused;
  refused.code = "50001";
  sim.inject_fault("get_order", refused);
  EXPECT_TRUE(t._sync_pending_exit_order());
  EXPECT_NE(log_text().find(std::string(kContract) + " 查询合并限价平仓单失败，保留挂单状态: {\"code\": \"50001\""),
            std::string::npos);

  okxsim::Fault broken;
  broken.kind = okxsim::Fault::Kind::kMalformedBody;
  sim.inject_fault("get_order", broken);
  EXPECT_TRUE(t._sync_pending_exit_order());
  EXPECT_NE(error_text().find(std::string(kContract) + " 查询合并限价平仓单异常: "), std::string::npos);
  EXPECT_TRUE(t._has_pending_exit_order());
  EXPECT_TRUE(t.in_position);

  // An answer without code but with data is an answer.
  auto scripted = std::make_shared<ScriptedExchange>();
  scripted->answers["get_order"] = Json{{"data", Json::array({{{"state", "live"}}})}};
  SymbolTrader& s = make_trader(Json::object(), scripted);
  s.pending_exit_cl_ord_id = "ORVOTPX1";
  EXPECT_EQ(s._query_pending_exit_order(), (Json{{"state", "live"}}));
  EXPECT_EQ(scripted->calls["get_order"].at(0), (Json{{"instId", kContract}, {"clOrdId", "ORVOTPX1"}}));
}

TEST_F(ExitOrderTest, CancelByTheEngine) {
  static const struct {
    const char* name;
    bool fill_first;             // the order filled before the cancel arrived
    const char* fault_msg;       // non-empty: the cancel is refused with this msg
    bool cancelled;              // reported and forgotten
    const char* line;
  } cases[] = {
      {"resting", false, "", true, " 触发止损，已取消合并限价平仓挂单"},
      {"already filled", true, "", true, " 合并限价平仓单已不在挂单中，按已结束处理: "},
      {"refused, does not exist", false, "Order does NOT Exist", true, " 合并限价平仓单已不在挂单中，按已结束处理: "},
      {"refused, still live", false, "Service temporarily unavailable", false,
       " 取消合并限价平仓单失败，本轮不自动重开: "},
  };
  for (const auto& c : cases) {
    env.main_log.clear();
    sim.clear_faults();
    SymbolTrader& t = with_take_profit();
    const std::string ord_id = t.pending_exit_order_id;
    if (c.fill_first) sim.fill_order(okxsim::kDemoAccount, ord_id);
    if (*c.fault_msg) {
      okxsim::Fault fault;
      fault.code = "51400";
      fault.msg = c.fault_msg;
      sim.inject_fault("cancel_order", fault);
    }
    EXPECT_EQ(t._cancel_pending_exit_order("触发止损"), c.cancelled) << c.name;
    EXPECT_EQ(t._has_pending_exit_order(), !c.cancelled) << c.name;
    EXPECT_EQ(env.record(kContract)["pending_exit_order_id"] == "", c.cancelled) << c.name;
    EXPECT_NE(log_text().find(std::string(kContract) + c.line), std::string::npos) << c.name << log_text();
  }

  // A transport failure is a failed cancel.
  SymbolTrader& t = with_take_profit();
  okxsim::Fault broken;
  broken.kind = okxsim::Fault::Kind::kMalformedBody;
  sim.inject_fault("cancel_order", broken);
  EXPECT_FALSE(t._cancel_pending_exit_order("检测到手动平仓"));
  EXPECT_TRUE(t._has_pending_exit_order());
  EXPECT_NE(error_text().find(std::string(kContract) + " 取消合并限价平仓单异常: "), std::string::npos);
}

TEST_F(ExitOrderTest, AnItemRefusedInsideAnAcceptedCallIsAFailedCancel) {
  auto scripted = std::make_shared<ScriptedExchange>();
  SymbolTrader& t = make_trader(Json::object(), scripted);
  t.pending_exit_order_id = "9";
  scripted->answers["cancel_order"] =
      ScriptedExchange::ok(Json::array({{{"ordId", "9"}, {"sCode", "51400"}, {"sMsg", "failed"}}}));
  scripted->answers["get_order"] = ScriptedExchange::ok(Json::array({{{"ordId", "9"}, {"state", "live"}}}));
  EXPECT_FALSE(t._cancel_pending_exit_order("触发止损"));
  EXPECT_EQ(t.pending_exit_order_id, "9");
  EXPECT_EQ(scripted->calls["get_order"].size(), 1u);
}

TEST_F(ExitOrderTest, GuardedPlacementWritesTheTakeProfitGuardFirst) {
  SymbolTrader& t = make_trader(Json{{"rollover_on_tp", true}});
  open_layers(1);
  okxsim::Fault refused;
  sim.inject_fault("place_order", refused);
  EXPECT_THROW(t._place_take_profit_all("long", 55.5, 1), ConflictError);
  const Json guard = env.record(kContract)["execution_guard"];
  ASSERT_TRUE(guard.is_object());
  EXPECT_EQ(guard["kind"], "limit_tp");
  EXPECT_EQ(guard["side"], "sell");
  EXPECT_EQ(guard["posSide"], "long");
  EXPECT_EQ(guard["size"], 1.0);
  EXPECT_EQ(guard["price"], 55.5);
  EXPECT_EQ(guard["clOrdId"].get<std::string>().rfind("ORVOTP", 0), 0u);
  EXPECT_FALSE(t._has_pending_exit_order());

  try {
    t._place_take_profit_all("long", 55.5, 1);
    ADD_FAILURE();
  } catch (const ConflictError& e) {
    EXPECT_STREQ(e.what(), "上笔委托尚未确认，不能重复提交止盈单");
  }

  // Accepted: sent with cancel_taker, recorded, guard cleared.
  t.execution_guard = Json();
  t._place_take_profit_all("long", 55.5, 1);
  EXPECT_EQ(sent_orders().back()["stpMode"], "cancel_taker");
  EXPECT_TRUE(t._has_pending_exit_order());
  EXPECT_TRUE(env.record(kContract)["execution_guard"].is_null());
}

}  // namespace
}  // namespace harbrook::testing
