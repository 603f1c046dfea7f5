// Order execution of the trader against the simulator: what every order
// carries, answers accepted and refused, each refusal of an entry, closing
// layers, and the guarded path with its execution guard.

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/strategy_order.h"
#include "exchange/leverage_control.h"
#include "trading_fixture.h"

namespace harbrook::testing {
namespace {

// The message of what `action` throws, or "(no error)".
template <class Action>
std::string error_of(Action&& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(ClientOrderId, PurposeContractLettersAndMilliseconds) {
  EngineTestContext env;
  static const struct {
    const char* contract;
    const char* purpose;
    std::int64_t now_ms;
    const char* expected;
  } cases[] = {
      {"ETH-USD-250926", "TP", 1700000000123, "ORVOTPETHUSD25700000000123"},
      {"BTC-USDT-SWAP", "TP", 1700000000123, "ORVOTPBTCUSDTS700000000123"},
      {"BTC-USDT-SWAP", "TP", 1000000000007, "ORVOTPBTCUSDTS7"},  // no leading zeros
      // Cut to the exchange's 32 characters.
      {"BTC-USDT-SWAP", "TPXXXXXXXX", 1799999999999, "ORVOTPXXXXXXXXBTCUSDTS7999999999"},
  };
  for (const auto& c : cases) {
    SymbolTrader trader(env.context, c.contract, sample_config(), ExchangeClients{});
    EXPECT_EQ(trader._make_client_order_id(c.purpose, c.now_ms), c.expected) << c.contract << " " << c.purpose;
  }
}

TEST(OrderAnswer, RefusedAnswersNameTheAction) {
  EngineTestContext env;
  auto trader = env.trader(kContract, sample_config());
  static const struct {
    const char* answer;
    const char* message;  // empty: accepted
  } cases[] = {
      {R"({"code":"0","msg":"","data":[{"ordId":"1","sCode":"0"}]})", ""},
      {R"({"code":0,"msg":"","data":[{"ordId":"1","sCode":0}]})", ""},
      {R"({"code":"1","msg":"failed","data":[]})", R"(开多单失败: {"code": "1", "msg": "failed", "data": []})"},
      {R"({"msg":"x"})", R"(开多单失败: {"msg": "x"})"},
      {R"({"code":"0","data":[]})", R"(开多单订单未被接受: {"code": "0", "data": []})"},
      {R"({"code":"0","data":[{"ordId":"1","sCode":"51008"}]})",
       R"(开多单订单未被接受: {"code": "0", "data": [{"ordId": "1", "sCode": "51008"}]})"},
      {R"({"code":"0","data":[{"ordId":"","sCode":"0"}]})",
       R"(开多单订单未被接受: {"code": "0", "data": [{"ordId": "", "sCode": "0"}]})"},
  };
  for (const auto& c : cases) {
    const Json answer = parse_json(c.answer);
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(trader->_ensure_order_ok(answer, "开多单")) << c.answer;
    } else {
      try {
        trader->_ensure_order_ok(answer, "开多单");
        ADD_FAILURE() << "accepted " << c.answer;
      } catch (const ConflictError& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.answer;
      }
    }
  }
}

class OrderExecutionTest : public TradingTest {};

TEST_F(OrderExecutionTest, OpenLayersSendTaggedMarketOrdersAndRecordThem) {
  SymbolTrader& t = make_trader();
  open_layers(2);

  const auto orders = sent_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0], (Json{{"side", "buy"}, {"posSide", "long"}, {"ordType", "market"}, {"sz", "1"},
                             {"instId", kContract}, {"tdMode", "cross"}, {"tag", kEngineTag}, {"stpMode", "cancel_maker"}}));
  EXPECT_EQ(orders[1]["sz"], "3");  // second multiplier, in OKX's plain form
  EXPECT_FALSE(orders[1].contains("clOrdId"));

  EXPECT_TRUE(t.in_position);
  EXPECT_EQ(t.layer_idx, 1);
  EXPECT_EQ(t.layer_sizes, Json::array({1.0, 3.0}));
  EXPECT_EQ(t.fill_prices, (std::vector<double>{50, 50}));
  EXPECT_EQ(t.layer_highs, (std::vector<double>{50, 50}));
  EXPECT_DOUBLE_EQ(exchange_position("long"), 4);
  const Json saved = env.record(kContract);
  EXPECT_EQ(saved["layer_sizes"], Json::array({1.0, 3.0}));
  EXPECT_EQ(saved["in_position"], true);
  EXPECT_NE(log_text().find(std::string(kContract) + " 第0层开多单 @ 50.0 数量 1.0"), std::string::npos);
  EXPECT_NE(log_text().find(std::string(kContract) + " 第1层加多单 @ 50.0 数量 3.0"), std::string::npos);
}

TEST_F(OrderExecutionTest, RefusedOrdersRecordNoLayer) {
  // The exchange refuses the whole call (not enough margin) ...
  SymbolTrader& t = make_trader();
  sim.set_cash(okxsim::kDemoAccount, "USDT", 1);
  try {
    t._open_layer(0, 1.0);
    ADD_FAILURE() << "opened without margin";
  } catch (const ConflictError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("开多单失败: {\"code\": \"1\"", 0), 0u) << e.what();
  }
  EXPECT_FALSE(t.in_position);
  EXPECT_EQ(t.layer_idx, -1);

  // ... or accepts the call but refuses its item.
  auto scripted = std::make_shared<ScriptedExchange>();
  scripted->answers["place_order"] = parse_json(R"({"code":"0","msg":"","data":[{"ordId":"","sCode":"51008","sMsg":"no"}]})");
  SymbolTrader& s = make_trader(Json::object(), scripted);
  try {
    s._open_layer(0, 1.0, "short");
    ADD_FAILURE() << "opened on a refused item";
  } catch (const ConflictError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("开空单订单未被接受: ", 0), 0u) << e.what();
  }
  EXPECT_FALSE(s.in_position);
  EXPECT_TRUE(s.fill_prices.empty());
  EXPECT_EQ(env.record(kContract)["in_position"], false);
}

TEST_F(OrderExecutionTest, EntryRefusalsSendNothing) {
  static const struct {
    const char* name;
    Json overrides;
    std::function<void(SymbolTrader&)> arrange;
    const char* line;  // expected log line after the contract, empty for none
  } cases[] = {
      {"pausing", Json::object(), [](SymbolTrader& t) { t.sleep_until = epoch_seconds() + 100; }, ""},
      {"risk lock", Json::object(), [](SymbolTrader& t) { t.stop_trade_blocked = true; },
       " 已触发止损后停交易锁，本轮不新开/加多单"},
      {"switched off", Json{{"entrading", false}}, [](SymbolTrader&) {}, " entrading=false，本轮不新开/加多单"},
      {"analysis unavailable", Json{{"analysis_source", "ai"}}, [](SymbolTrader&) {}, ""},
      {"position limit", Json{{"cwsx", 10}}, [](SymbolTrader&) {}, " 预计名义仓位 50.0 超过 cwsx 10.0，本轮不新开/加仓"},
  };
  for (const auto& c : cases) {
    env.main_log.clear();
    SymbolTrader& t = make_trader(c.overrides);
    c.arrange(t);
    EXPECT_FALSE(t._open_layer(0, 1.0)) << c.name;
    EXPECT_FALSE(t.in_position) << c.name;
    if (*c.line) {
      EXPECT_NE(log_text().find(std::string(kContract) + c.line), std::string::npos) << c.name << log_text();
    }
    // Only the analysis refusal leaves a reason, which is also logged.
    const bool analysis = c.overrides.contains("analysis_source");
    EXPECT_EQ(t.ai_entry_reason.empty(), !analysis) << c.name;
    if (analysis) {
      EXPECT_NE(log_text().find(std::string(kContract) + " " + t.ai_entry_reason), std::string::npos);
    }
  }
  EXPECT_EQ(sim.call_count("place_order"), 0);
}

TEST_F(OrderExecutionTest, EntryErrorsSendNothing) {
  SymbolTrader& t = make_trader();
  EXPECT_THROW(
      {
        try {
          t._open_layer(0, 1.0, "net");
        } catch (const ValidationError& e) {
          EXPECT_STREQ(e.what(), "未知持仓方向: net");
          throw;
        }
      },
      ValidationError);
  try {
    t._open_layer(0, 0.5);  // below the contract's lot of 1
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "层下单量 0.50 不满足 lotSz=1 / minSz=1");
  }
  int checks = 0;
  t.entry_leverage_check = [&](SymbolTrader&) -> std::optional<double> {
    ++checks;
    throw LeverageError("杠杆未确认");
  };
  EXPECT_THROW(t._open_layer(0, 1.0), LeverageError);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(sim.call_count("place_order"), 0);
  EXPECT_FALSE(t.in_position);
}

TEST_F(OrderExecutionTest, ClosingLayersNewestFirstThenTheCycleEnds) {
  SymbolTrader& t = make_trader();
  open_layers(2);
  t.last_price = 51;
  t._close_layer(1, 1.0);
  EXPECT_EQ(sent_orders().back()["side"], "sell");
  EXPECT_EQ(sent_orders().back()["sz"], "3");
  EXPECT_EQ(t.layer_sizes, Json::array({1.0}));
  EXPECT_EQ(t.layer_idx, 0);
  EXPECT_EQ(t.fill_prices.size(), 1u);
  EXPECT_NE(log_text().find(std::string(kContract) + " 平掉多单第1层 @ 51.0 数量 3.0"), std::string::npos);

  t._close_layer(0, 1.0);
  EXPECT_FALSE(t.in_position);
  EXPECT_EQ(t.layer_idx, -1);
  EXPECT_TRUE(t.layer_sizes.is_null());
  EXPECT_EQ(t.sleep_until, 0);  // no pause after the last layer's own take profit
  EXPECT_DOUBLE_EQ(exchange_position("long"), 0);
  EXPECT_EQ(env.record(kContract)["in_position"], false);
}

TEST_F(OrderExecutionTest, CloseAllSendsTheActiveSizeAndFollowsTheDirection) {
  SymbolTrader& t = make_trader();
  t._close_all_layers(1.0, "区间方向切换到 short");  // flat: nothing
  EXPECT_EQ(sim.call_count("place_order"), 0);

  open_layers(2);
  t.trade_mode = "short";
  t._close_all_layers(1.0, "区间方向切换到 short");
  EXPECT_EQ(sent_orders().back()["sz"], "4");
  EXPECT_EQ(sent_orders().back()["side"], "sell");
  EXPECT_FALSE(t.in_position);
  EXPECT_EQ(t.position_side, "short");
  EXPECT_DOUBLE_EQ(exchange_position("long"), 0);
  EXPECT_NE(log_text().find(std::string(kContract) + " 区间方向切换到 short，平掉全部多单 @ 50.0 数量 4.0"),
            std::string::npos);
}

TEST_F(OrderExecutionTest, AverageCostWeighsActiveLayers) {
  SymbolTrader& t = make_trader();
  EXPECT_EQ(t._avg_cost(), 0);
  t.in_position = true;
  t.layer_idx = 1;
  t.layer_sizes = Json::array({1.0, 3.0});
  t.fill_prices = {100, 90};
  EXPECT_DOUBLE_EQ(t._avg_cost(), 92.5);
}

TEST_F(OrderExecutionTest, ClientWithoutStpModeRetriesOnlyWhenNothingNeedsProtection) {
  auto scripted = std::make_shared<ScriptedExchange>();
  scripted->refuse_stp_mode = true;
  scripted->answers["place_order"] = ScriptedExchange::ok(Json::array({{{"ordId", "7"}, {"sCode", "0"}}}));
  SymbolTrader& t = make_trader(Json::object(), scripted);
  ASSERT_TRUE(t._open_layer(0, 1.0));
  ASSERT_EQ(scripted->calls["place_order"].size(), 1u);
  EXPECT_FALSE(scripted->calls["place_order"][0].contains("stpMode"));
  EXPECT_EQ(scripted->calls["place_order"][0]["tag"], kEngineTag);
  EXPECT_NE(log_text().find(std::string(kContract) + " 当前 OKX SDK 不支持 stpMode，开多单 已移除 stpMode 后重试"),
            std::string::npos);

  // A guarded trader (rollover on) has older orders to protect: no retry.
  auto guarded_api = std::make_shared<ScriptedExchange>();
  guarded_api->refuse_stp_mode = true;
  SymbolTrader& g = make_trader(Json{{"rollover_on_tp", true}}, guarded_api);
  const Json order = {{"side", "sell"}, {"posSide", "long"}, {"ordType", "limit"}, {"sz", "1"}, {"px", "60"}};
  try {
    g._place_order("多单限价止盈下单", kContract, order);
    ADD_FAILURE();
  } catch (const ConflictError& e) {
    EXPECT_STREQ(e.what(), "当前 SDK 不支持保护旧挂单所需的 stpMode，禁止降级下单");
  }
  EXPECT_EQ(guarded_api->calls["place_order_refused"].at(0)["stpMode"], "cancel_taker");
  EXPECT_TRUE(guarded_api->calls["place_order"].empty());
}

TEST_F(OrderExecutionTest, GuardedOpenUsesTheExecutionGuardAndTheConfirmedPrice) {
  SymbolTrader& t = make_trader(Json{{"rollover_on_tp", true}});
  t.last_price = 49;  // the decision price differs from the fill at 50
  ASSERT_TRUE(t._open_layer(0, 1.0));

  const Json sent = sent_orders().at(0);
  EXPECT_EQ(sent["stpMode"], "cancel_taker");
  EXPECT_EQ(sent["clOrdId"].get<std::string>().rfind("ORVOR", 0), 0u);
  EXPECT_EQ(sent["clOrdId"].get<std::string>().size(), 29u);
  EXPECT_EQ(t.fill_prices, std::vector<double>{50});
  EXPECT_TRUE(t.execution_guard.is_null());
  EXPECT_TRUE(env.record(kContract)["execution_guard"].is_null());
}

TEST_F(OrderExecutionTest, GuardedOrderThatFailsKeepsItsGuardAndBlocksTheNext) {
  SymbolTrader& t = make_trader(Json{{"rollover_on_tp", true}});
  sim.set_cash(okxsim::kDemoAccount, "USDT", 1);
  EXPECT_THROW(t._open_layer(0, 1.0), ConflictError);
  EXPECT_FALSE(t.in_position);
  const Json guard = env.record(kContract)["execution_guard"];
  ASSERT_TRUE(guard.is_object());
  EXPECT_EQ(guard["action"], "开多单");

  sim.set_cash(okxsim::kDemoAccount, "USDT", 100000);
  try {
    t._open_layer(0, 1.0);
    ADD_FAILURE();
  } catch (const ConflictError& e) {
    EXPECT_STREQ(e.what(), "上笔轮次订单尚未对账，禁止重复下单");
  }
  EXPECT_EQ(sim.call_count("place_order"), 1);
}

// A refusal for the request rate is the one refusal that leaves no order
// behind for certain: the guard goes, and the next attempt is sent afresh
// instead of the contract waiting for a reconciliation.
TEST_F(OrderExecutionTest, RateLimitRefusalLeavesNoGuardBehind) {
  auto scripted = std::make_shared<ScriptedExchange>();
  scripted->answers["place_order"] =
      parse_json(R"({"code":"50011","msg":"Rate limit reached. Please refer to API documentation and throttle requests accordingly.","data":[]})");
  SymbolTrader& t = make_trader(Json{{"rollover_on_tp", true}}, scripted);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(error_of([&] { t._open_layer(0, 1.0); }),
              std::string(kContract) + " 开多单：OKX 请求频率超限，订单未提交，下一轮重试")
        << attempt;
    EXPECT_TRUE(t.execution_guard.is_null());
    EXPECT_TRUE(env.record(kContract)["execution_guard"].is_null());
  }
  EXPECT_EQ(scripted->calls["place_order"].size(), 2u);
  EXPECT_FALSE(t.in_position);

  // The combined take profit alike: nothing remains to follow.
  t.in_position = true;
  EXPECT_EQ(error_of([&] { t._place_take_profit_all("long", 60, 1); }),
            std::string(kContract) + " 多单限价止盈下单：OKX 请求频率超限，订单未提交，下一轮重试");
  EXPECT_TRUE(t.execution_guard.is_null());
  EXPECT_TRUE(t.pending_exit_cl_ord_id.empty());
  EXPECT_TRUE(env.record(kContract)["execution_guard"].is_null());
}

TEST_F(OrderExecutionTest, EnrolledInventoryIsCheckedAndNeverClosedByTheStrategy) {
  SymbolTrader& t = make_trader();
  t.external_inventory = Json{{"version", 1},
                              {"symbol", kContract},
                              {"positions", {{"long", 2.0}, {"short", 0.0}}},
                              {"orders", Json::array()}};
  hold_position("long", 2);
  ASSERT_TRUE(t._open_layer(0, 1.0));
  EXPECT_EQ(sent_orders().back()["clOrdId"].get<std::string>().rfind("ORVOR", 0), 0u);
  EXPECT_DOUBLE_EQ(exchange_position("long"), 3);

  // A close larger than the strategy's own layers would eat the old position.
  const int placed = sim.call_count("place_order");
  try {
    t._close_position_size("long", 3, "触发 zsd 止损价 50.0");
    ADD_FAILURE();
  } catch (const ConflictError& e) {
    EXPECT_STREQ(e.what(), "禁止新策略平掉旧仓数量");
  }
  // An exchange position the records do not explain stops every market order.
  hold_position("long", 5);
  try {
    t._close_layer(0, 1.0);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("实际持仓与当前轮次加旧轮剩余量不一致"), std::string::npos) << e.what();
  }
  EXPECT_EQ(sim.call_count("place_order"), placed);
  EXPECT_TRUE(t.in_position);
  EXPECT_TRUE(t.execution_guard.is_null());
}

}  // namespace
}  // namespace harbrook::testing
