// Risk controls against the simulator: reading the real position, the
// position limit and shrinking, the stop loss with its locks, manual flat and
// the throttled lines.

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/quantities.h"
#include "trading_fixture.h"

namespace harbrook::testing {
namespace {

class RiskControlsTest : public TradingTest {
 protected:
  int count(const std::string& needle) const {
    const std::string text = log_text();
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }
  void hold(const std::string& pos_side, double contracts) { hold_position(pos_side, contracts); }
};

TEST_F(RiskControlsTest, SnapshotReadsRowsLeniently) {
  static const struct {
    const char* name;
    const char* rows;
    const char* side;
    std::optional<std::pair<double, double>> expected;  // pos, notional
  } cases[] = {
      {"hedge rows", R"([{"instId":"TST-USDT-SWAP","posSide":"long","pos":"2","notionalUsd":"100"},
                         {"instId":"TST-USDT-SWAP","posSide":"short","pos":"5","notionalUsd":"250"}])",
       "long", std::make_pair(2.0, 100.0)},
      {"net row counts its sign", R"([{"posSide":"net","pos":"-3","notionalUsd":"-150"}])", "short",
       std::make_pair(3.0, 150.0)},
      {"net row on the other side", R"([{"posSide":"net","pos":"-3"}])", "long", std::make_pair(0.0, 0.0)},
      {"upper case side, notional from mark price", R"([{"posSide":"LONG","pos":"2","markPx":"40","notionalUsd":""}])",
       "long", std::make_pair(2.0, 80.0)},
      {"mark price missing: average price", R"([{"posSide":"long","pos":"2","markPx":"0","avgPx":"30"}])", "long",
       std::make_pair(2.0, 60.0)},
      {"other contract skipped", R"([{"instId":"BTC-USDT-SWAP","posSide":"long","pos":"9"}])", "long",
       std::make_pair(0.0, 0.0)},
      {"no rows", "[]", "long", std::make_pair(0.0, 0.0)},
      {"pos not a number", R"([{"posSide":"long","pos":"abc"}])", "long", std::nullopt},
      {"pos a boolean", R"([{"posSide":"long","pos":true}])", "long", std::nullopt},
      {"pos missing", R"([{"posSide":"long"}])", "long", std::nullopt},
      {"unknown side", R"([{"posSide":"both","pos":"1"}])", "long", std::nullopt},
      {"row not a record", R"([1])", "long", std::nullopt},
  };
  for (const auto& c : cases) {
    auto scripted = std::make_shared<ScriptedExchange>();
    scripted->answers["positions"] = ScriptedExchange::ok(parse_json(c.rows));
    SymbolTrader& t = make_trader(Json::object(), scripted);
    const auto snapshot = t._get_actual_position_snapshot(c.side);
    ASSERT_EQ(snapshot.has_value(), c.expected.has_value()) << c.name;
    if (snapshot) {
      EXPECT_DOUBLE_EQ(snapshot->pos, c.expected->first) << c.name;
      EXPECT_DOUBLE_EQ(snapshot->notional, c.expected->second) << c.name;
    }
  }
  EXPECT_NE(error_text().find(std::string(kContract) + " 真实仓位数量无效，保留策略状态"), std::string::npos);
}

TEST_F(RiskControlsTest, SnapshotFromTheSimulatorAndFailedReads) {
  sim.set_pos_mode(okxsim::kDemoAccount, "net_mode");
  hold("net", -3);
  SymbolTrader& t = make_trader();
  auto snapshot = t._get_actual_position_snapshot("short");
  ASSERT_TRUE(snapshot);
  EXPECT_DOUBLE_EQ(snapshot->pos, 3);
  EXPECT_DOUBLE_EQ(snapshot->notional, 150);
  EXPECT_EQ(sim.requests("positions").back().query, "instType=SWAP&instId=TST-USDT-SWAP");

  okxsim::Fault refused;
  sim.inject_fault("positions", refused);
  EXPECT_FALSE(t._get_actual_position_size("short"));
  EXPECT_NE(log_text().find(std::string(kContract) + " 查询真实仓位失败，保留策略状态: {\"code\": \"50001\""),
            std::string::npos);
  okxsim::Fault broken;
  broken.kind = okxsim::Fault::Kind::kMalformedBody;
  sim.inject_fault("positions", broken);
  EXPECT_FALSE(t._get_actual_position_size("short"));
  EXPECT_NE(error_text().find(std::string(kContract) + " 查询真实仓位异常: "), std::string::npos);
}

TEST_F(RiskControlsTest, UnitNotionalNeedsALinearFaceValue) {
  SymbolTrader& t = make_trader();
  EXPECT_DOUBLE_EQ(t._position_unit_notional(SymbolTrader::PositionSnapshot{4, 220}, 50), 55);
  EXPECT_DOUBLE_EQ(t._position_unit_notional(std::nullopt, 50), 50);
  t.instrument["ctMult"] = "0";  // 0 counts as 1
  t.instrument["ctVal"] = "0.1";
  EXPECT_DOUBLE_EQ(t._position_unit_notional(std::nullopt, 50), 5);
  for (const Json& broken : {Json{{"ctType", "inverse"}, {"ctVal", "1"}}, Json{{"ctType", "linear"}}, Json()}) {
    t.instrument = broken;
    try {
      t._position_unit_notional(std::nullopt, 50);
      ADD_FAILURE() << broken.dump();
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "缺少合约面值，禁止估算新仓名义金额");
    }
  }
}

TEST_F(RiskControlsTest, PositionLimitRefusesAndThrottlesItsLine) {
  SymbolTrader& t = make_trader(Json{{"cwsx", 1000}});
  hold("long", 16);  // 800
  EXPECT_FALSE(t._would_exceed_position_limit("long", 4, 50));  // exactly 1000
  EXPECT_TRUE(t._would_exceed_position_limit("long", 5, 50));
  EXPECT_TRUE(t._would_exceed_position_limit("long", 5, 50));
  const std::string line = std::string(kContract) + " 预计名义仓位 1050.0 超过 cwsx 1000.0，本轮不新开/加仓";
  EXPECT_EQ(count(line), 1);
  clock += 59;
  EXPECT_EQ(t._entry_size("long", 5, 50), 0);
  EXPECT_EQ(count(line), 1);
  clock += 1;
  EXPECT_EQ(t._entry_size("long", 4, 50), 4);
  EXPECT_EQ(t._entry_size("long", 5, 50), 0);
  EXPECT_EQ(count(line), 2);

  // The other side counts only with parked cycles (or inventory).
  hold("short", 2);  // 100
  EXPECT_FALSE(t._would_exceed_position_limit("long", 4, 50));
  t.parked_cycles = Json::array({Json{{"ordId", "1"}}});
  EXPECT_TRUE(t._would_exceed_position_limit("long", 4, 50));
  EXPECT_FALSE(t._would_exceed_position_limit("long", 2, 50));

  okxsim::Fault refused;
  sim.inject_fault("positions", refused);
  clock += 60;
  EXPECT_TRUE(t._would_exceed_position_limit("long", 1, 50));
  EXPECT_EQ(count(std::string(kContract) + " 无法确认真实名义仓位，本轮不新开/加仓"), 1);
}

TEST_F(RiskControlsTest, ShrinkingFitsTheContractStep) {
  static const struct {
    double long_held, short_held, planned, expected;
    const char* line;
  } cases[] = {
      {14, 2, 10, 4, " 名义额度不足：计划 10.0 张，本轮按合约步长缩量为 4.0 张"},
      {16, 3.6, 10, 0, " 名义额度不足：计划 10.0 张，本轮按合约步长缩量为 0.0 张"},
      {0, 0, 10, 10, ""},
  };
  for (const auto& c : cases) {
    env.main_log.clear();
    hold("long", c.long_held);
    hold("short", c.short_held);
    SymbolTrader& t = make_trader(Json{{"cwsx", 1000}, {"shrink_to_limit", true}});
    EXPECT_EQ(t._entry_size("long", c.planned, 50), c.expected) << c.long_held;
    if (*c.line) {
      EXPECT_EQ(count(std::string(kContract) + c.line), 1) << log_text();
    } else {
      EXPECT_EQ(log_text().find("名义额度不足"), std::string::npos);
    }
  }

  // Events separate the lines: shrunk then skipped both write within 600 s;
  // a repeated event waits.
  SymbolTrader& t = make_trader(Json{{"cwsx", 1000}, {"shrink_to_limit", true}});
  env.main_log.clear();
  hold("long", 14);
  hold("short", 2);
  t._entry_size("long", 10, 50);
  t._entry_size("long", 10, 50);
  hold("long", 16);
  hold("short", 3.6);
  t._entry_size("long", 10, 50);
  EXPECT_EQ(count("名义额度不足"), 2);

  okxsim::Fault refused;
  sim.inject_fault("positions", refused);
  EXPECT_EQ(t._entry_size("long", 10, 50), 0);
  EXPECT_EQ(count(std::string(kContract) + " 无法确认双向仓位，本轮不缩量下单"), 1);

  t.instrument["ctType"] = "inverse";
  try {
    t._entry_size("long", 10, 50);
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "缩量下单缺少有效合约规格");
  }
}

TEST_F(RiskControlsTest, StopLossWaitsForTheLimitThenClosesAndLocks) {
  static const struct {
    const char* name;
    double cwsx;
    double size;  // layer 0 size at 50 (notional = 50 x size)
    bool executes;
  } cases[] = {
      {"no limit: price alone", 0, 4, true},
      {"at the limit", 1000, 20, true},
      {"below the limit", 1000, 16, false},
  };
  for (const auto& c : cases) {
    env.main_log.clear();
    sim.clear_requests();
    hold("long", 0);
    SymbolTrader& t = make_trader(Json{{"cwsx", c.cwsx}, {"zsd", 50}, {"sz", c.size}, {"sjjg", 300}});
    open_layers(1, c.size);
    EXPECT_EQ(t._handle_stop_loss(50, c.size), c.executes) << c.name;
    EXPECT_EQ(t.in_position, !c.executes) << c.name;
    EXPECT_EQ(t.stop_block_long, c.executes) << c.name;
    EXPECT_EQ(t.stop_trade_blocked, c.executes) << c.name;
    EXPECT_EQ(sim.call_count("place_order"), c.executes ? 2 : 1) << c.name;
    if (c.executes) {
      EXPECT_EQ(sent_orders().back()["side"], "sell");
      EXPECT_DOUBLE_EQ(exchange_position("long"), 0) << c.name;
      EXPECT_EQ(t.sleep_until, 0) << c.name;
      const Json saved = env.record(kContract);
      EXPECT_EQ(saved["stop_block_long"], true);
      EXPECT_EQ(saved["stop_trade_blocked"], true);
      EXPECT_NE(log_text().find(std::string(kContract) + " 触发 zsd 止损价 50.0，市价平掉多单 @ 50.0 数量 " +
                                quantity_text(Json(c.size))),
                std::string::npos)
          << c.name << log_text();
      EXPECT_NE(log_text().find("已按仓位上限止损，暂停该交易对继续交易，等待操作者明确解除风控锁: price=50.0, notional=" +
                                number_text(c.size * 50)),
                std::string::npos)
          << c.name << log_text();
      // Locked: no new cycle.
      EXPECT_FALSE(t._open_layer(0, c.size)) << c.name;
      EXPECT_EQ(sim.call_count("place_order"), 2) << c.name;
    }
  }

  // Below the limit (the last case) the line is written once per 60 s.
  SymbolTrader& t = *trader;
  const std::string line =
      std::string(kContract) + " 已触碰止损价，但名义仓位 800.0 未达到 cwsx 1000.0，暂不止损并允许继续加仓";
  EXPECT_EQ(count(line), 1);
  EXPECT_FALSE(t._handle_stop_loss(50, 16));
  EXPECT_EQ(count(line), 1);
  clock += 60;
  EXPECT_FALSE(t._handle_stop_loss(50, 16));
  EXPECT_EQ(count(line), 2);
}

TEST_F(RiskControlsTest, StopLossNeverActsOnAnUnknownPosition) {
  for (double cwsx : {0.0, 1000.0}) {
    env.main_log.clear();
    hold("long", 0);
    sim.clear_faults();
    SymbolTrader& t = make_trader(Json{{"cwsx", cwsx}, {"zsd", 50}, {"sz", 20}});
    open_layers(1, 20);
    okxsim::Fault refused;
    refused.times = 100;
    sim.inject_fault("positions", refused);
    const int placed = sim.call_count("place_order");
    EXPECT_FALSE(t._handle_stop_loss(50, 20)) << cwsx;
    EXPECT_FALSE(t._handle_stop_loss(50, 20)) << cwsx;
    EXPECT_EQ(sim.call_count("place_order"), placed) << cwsx;
    EXPECT_EQ(sim.call_count("cancel_order"), 0) << cwsx;
    EXPECT_TRUE(t.in_position);
    EXPECT_FALSE(t.stop_trade_blocked);
    EXPECT_EQ(count(std::string(kContract) + " 已触碰止损价，但无法确认真实名义仓位，本轮暂不执行止损"), 1) << cwsx;
  }
}

TEST_F(RiskControlsTest, StopLossCancelsTheTakeProfitFirst) {
  SymbolTrader& t = make_trader(Json{{"zsd", 50}});
  open_layers(1);
  t._place_take_profit_all("long", 60, 1);
  okxsim::Fault broken;
  broken.kind = okxsim::Fault::Kind::kMalformedBody;
  sim.inject_fault("cancel_order", broken);
  EXPECT_TRUE(t._handle_stop_loss(50, 1));  // the pass ends, nothing closed
  EXPECT_TRUE(t.in_position);
  EXPECT_FALSE(t.stop_trade_blocked);

  EXPECT_TRUE(t._handle_stop_loss(50, 1));
  EXPECT_FALSE(t._has_pending_exit_order());
  EXPECT_FALSE(t.in_position);
  EXPECT_TRUE(t.stop_trade_blocked);
  EXPECT_DOUBLE_EQ(exchange_position("long"), 0);

  // A price above the stop never acts.
  SymbolTrader& u = make_trader(Json{{"zsd", 50}});
  u.in_position = true;
  u.layer_idx = 0;
  EXPECT_FALSE(u._handle_stop_loss(50.5, 1));
}

TEST_F(RiskControlsTest, StopLossWithThePositionAlreadyGoneResets) {
  SymbolTrader& t = make_trader(Json{{"zsd", 50}});
  open_layers(1);
  hold("long", 0);
  EXPECT_FALSE(t._handle_stop_loss(50, 1));
  EXPECT_FALSE(t.in_position);
  EXPECT_FALSE(t.stop_trade_blocked);
  EXPECT_NE(log_text().find(std::string(kContract) + " 触发止损时真实仓位已不存在，已清空策略状态"), std::string::npos);
  EXPECT_EQ(sim.call_count("place_order"), 1);
}

TEST_F(RiskControlsTest, ManualFlatResetsOnlyWhenThePositionIsKnownGone) {
  SymbolTrader& t = make_trader();
  open_layers(2);
  t.trade_mode = "short";
  EXPECT_FALSE(t._handle_manual_flat());
  EXPECT_TRUE(t.in_position);

  okxsim::Fault refused;
  sim.inject_fault("positions", refused);
  hold("long", 0);
  EXPECT_TRUE(t._handle_manual_flat());  // unknown: the pass ends, nothing changes
  EXPECT_TRUE(t.in_position);

  EXPECT_FALSE(t._handle_manual_flat());
  EXPECT_FALSE(t.in_position);
  EXPECT_EQ(t.position_side, "short");
  EXPECT_EQ(t.layer_idx, -1);
  EXPECT_EQ(t.sleep_until, 0);
  EXPECT_EQ(env.record(kContract)["in_position"], false);
  EXPECT_NE(log_text().find(std::string(kContract) +
                            " 检测到真实多单仓位已不存在，按手动平仓处理；已清空分层状态，准备按当前方向 short 重新开仓"),
            std::string::npos);
  // The same pass may open the new cycle.
  EXPECT_TRUE(t._open_layer(0, 1.0));
  EXPECT_EQ(t.position_side, "short");
}

TEST_F(RiskControlsTest, ThrottleByKeyPeriodAndEvent) {
  SymbolTrader& t = make_trader();
  t._log_throttled("stop_notional", "A", 60);
  t._log_throttled("stop_notional", "A", 60);
  t._log_throttled("entry_limit", "B", 60);  // its own key
  t._log_throttled("stop_notional", "C", 60, "", "other");  // a new event writes at once
  clock += 59.5;
  t._log_throttled("stop_notional", "D", 60, "", "other");
  clock += 0.5;
  t._log_throttled("stop_notional", "E", 60, "", "other");
  EXPECT_EQ(log_text(), "[info] A\n[info] B\n[info] C\n[info] E\n");
}

TEST(SafeFloat, LenientReading) {
  static const struct {
    Json value;
    double expected;
  } cases[] = {
      {Json(), 7}, {Json(""), 7}, {Json("abc"), 7}, {Json("2.5"), 2.5}, {Json(" 3 "), 3},
      {Json(4), 4}, {Json(-1.5), -1.5}, {Json::array(), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(SymbolTrader::_safe_float(c.value, 7), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace harbrook::testing
