#include "engine/strategy_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "engine/engine_context.h"
#include "engine_fixture.h"

namespace harbrook {
namespace {

using testing::EngineTestContext;
using testing::sample_config;

class StrategyStateTest : public ::testing::Test {
 protected:
  EngineTestContext env;

  // A flat saved record matching sample_config's range.
  static Json flat_record() {
    return parse_json(R"({"trade_mode": "short", "position_side": "short", "in_position": false,
      "layer_idx": -1, "default_trade_mode": "long", "kdjgd": 1, "kdjgu": 2, "updated_at": 1700000000.5})");
  }
  // Two layers long, complete.
  static Json open_record() {
    Json r = parse_json(R"({"trade_mode": "long", "position_side": "long", "in_position": true,
      "layer_idx": 1, "fill_prices": [100.0, 99.0], "layer_highs": [101.0, 99.5],
      "default_trade_mode": "long", "kdjgd": 1, "kdjgu": 2, "manual_reconcile_after_ms": 1700000000123})");
    r["active_config"] = sample_config();
    return r;
  }
  void store(const std::string& symbol, const Json& record, const Json& extra = Json::object()) {
    Json doc = extra;
    doc["symbol_states"][symbol] = record;
    env.write_state(doc);
  }
};

TEST_F(StrategyStateTest, NoFileCreatesFlatRecordsInOrder) {
  Json short_config = sample_config();
  short_config["dkcs"] = "short";
  auto a = env.trader("BTC-USDT-SWAP", sample_config());
  auto b = env.trader("ETH-USDT-SWAP", short_config);
  const Json states = env.state()["symbol_states"];
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.begin().key(), "BTC-USDT-SWAP");
  EXPECT_EQ(states["BTC-USDT-SWAP"]["trade_mode"], "long");
  EXPECT_EQ(states["ETH-USDT-SWAP"]["trade_mode"], "short");
  EXPECT_EQ(states["ETH-USDT-SWAP"]["position_side"], "short");
  EXPECT_EQ(b->trade_mode, "short");

  static const char* const kOrder[] = {
      "layer_sizes", "manual_reduction_guard", "manual_adjustments", "manual_fill_ids", "manual_reconcile_after_ms",
      "external_inventory", "parked_cycles", "completed_cycles", "execution_guard", "active_config",
      "pending_config", "trade_mode", "position_side", "in_position", "layer_idx", "fill_prices", "layer_highs",
      "last_observed_price", "sleep_until", "pending_exit_order_id", "pending_exit_cl_ord_id", "pending_exit_px",
      "pending_exit_sz", "pending_exit_created_at", "stop_block_long", "stop_block_short", "stop_trade_blocked",
      "default_trade_mode", "kdjgd", "kdjgu", "zsd", "zsk", "cwsx", "entrading", "config_signature", "updated_at"};
  const Json& record = states["BTC-USDT-SWAP"];
  ASSERT_EQ(record.size(), 36u);
  size_t i = 0;
  for (auto it = record.begin(); it != record.end(); ++it, ++i) EXPECT_EQ(it.key(), kOrder[i]) << i;
  EXPECT_EQ(record["config_signature"], signature(sample_config()));
}

TEST_F(StrategyStateTest, RoundTripKeepsLedgerAndOtherMembers) {
  Json r = open_record();
  r["layer_sizes"] = parse_json("[1, 2.5]");
  r["manual_adjustments"] = parse_json(R"([{"at": 1.5, "reductions": {"long": 0.5, "short": 0}}])");
  r["manual_fill_ids"] = parse_json(R"(["1:2"])");
  r["manual_reduction_guard"] = parse_json(R"({"created_at": 3, "actions": []})");
  r["completed_cycles"] = parse_json(R"([{"ordId": "9", "remaining": 0}])");
  r["stop_block_short"] = true;
  r["pending_exit_order_id"] = "777";
  r["pending_exit_px"] = 98.5;
  r["pending_exit_sz"] = 3.5;
  Json extra = parse_json(R"({"keep_me": {"x": [1, 2]}})");
  store("BTC-USDT-SWAP", r, extra);
  Json other = flat_record();
  {
    Json doc = env.state();
    doc["symbol_states"]["OTHER-USDT-SWAP"] = other;
    env.write_state(doc);
  }

  auto t = env.trader("BTC-USDT-SWAP", sample_config());
  EXPECT_TRUE(t->in_position);
  EXPECT_EQ(t->layer_idx, 1);
  EXPECT_EQ(t->active_layer_sizes(), (std::vector<double>{1, 2.5}));
  EXPECT_EQ(t->manual_reconcile_after_ms, 1700000000123);
  t->_save_strategy_state();

  const Json doc = env.state();
  EXPECT_EQ(doc["keep_me"], extra["keep_me"]);
  EXPECT_EQ(doc["symbol_states"]["OTHER-USDT-SWAP"], other);
  const Json& saved = doc["symbol_states"]["BTC-USDT-SWAP"];
  for (const char* key : {"layer_sizes", "manual_adjustments", "manual_fill_ids", "manual_reduction_guard",
                          "completed_cycles", "stop_block_short", "pending_exit_order_id", "pending_exit_px",
                          "pending_exit_sz", "fill_prices", "layer_highs"}) {
    EXPECT_EQ(saved[key], r[key]) << key;
  }
  EXPECT_EQ(saved["manual_reconcile_after_ms"], 1700000000123);
}

// Loads of one stored record each, checked on the loaded trader.
TEST_F(StrategyStateTest, LoadRules) {
  struct Case {
    const char* name;
    std::function<Json()> record;
    std::function<void(const SymbolTrader&)> check;
  };
  const Case cases[] = {
      {"flat range changed returns to default direction",
       [] {
         Json r = flat_record();
         r["kdjgu"] = 3;
         r["last_observed_price"] = 1.5;
         return r;
       },
       [](const SymbolTrader& t) {
         EXPECT_EQ(t.trade_mode, "long");
         EXPECT_FALSE(t.last_observed_price.has_value());
       }},
      {"flat range unchanged keeps direction",
       [] {
         Json r = flat_record();
         r["last_observed_price"] = 1.5;
         return r;
       },
       [](const SymbolTrader& t) {
         EXPECT_EQ(t.trade_mode, "short");
         EXPECT_EQ(t.position_side, "short");
         EXPECT_EQ(t.last_observed_price, 1.5);
       }},
      {"empty exit price is null",
       [] {
         Json r = open_record();
         r["pending_exit_px"] = "";
         r["pending_exit_order_id"] = "5";
         return r;
       },
       [](const SymbolTrader& t) {
         EXPECT_FALSE(t.pending_exit_px.has_value());
         EXPECT_EQ(t.pending_exit_order_id, "5");
       }},
      {"flat record forgets its exit order",
       [] {
         Json r = flat_record();
         r["pending_exit_order_id"] = "5";
         r["pending_exit_cl_ord_id"] = "ORVO1";
         r["pending_exit_sz"] = 2;
         r["fill_prices"] = parse_json("[1]");
         return r;
       },
       [](const SymbolTrader& t) {
         EXPECT_FALSE(t._has_pending_exit_order());
         EXPECT_EQ(t.pending_exit_sz, 0);
         EXPECT_TRUE(t.fill_prices.empty());
       }},
      {"enrolment record loads flat with its ledger",
       [] {
         return parse_json(R"({"in_position": false, "layer_idx": -1, "external_inventory": {"version": 1,
           "symbol": "BTC-USDT-SWAP", "positions": {"long": 2, "short": 0}, "orders": [], "created_at": 5}})");
       },
       [](const SymbolTrader& t) {
         EXPECT_FALSE(t.in_position);
         EXPECT_EQ(t.external_inventory["positions"]["long"], 2);
         EXPECT_TRUE(t.guarded_inventory());
         EXPECT_TRUE(t.has_exposure());
       }},
      {"reconcile floor from updated_at",
       [] { return flat_record(); },
       [](const SymbolTrader& t) { EXPECT_EQ(t.manual_reconcile_after_ms, 1700000000500); }},
      {"invalid sides fall back",
       [] {
         Json r = flat_record();
         r["trade_mode"] = "sideways";
         r["position_side"] = 7;
         r["kdjgd"] = 1;
         return r;
       },
       [](const SymbolTrader& t) {
         EXPECT_EQ(t.trade_mode, "long");
         EXPECT_EQ(t.position_side, "long");
       }},
      {"open cycles cut surplus prices",
       [] {
         Json r = open_record();
         r["fill_prices"] = parse_json("[100, 99, 98]");
         return r;
       },
       [](const SymbolTrader& t) { EXPECT_EQ(t.fill_prices.size(), 2u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store("BTC-USDT-SWAP", c.record());
    auto t = env.trader("BTC-USDT-SWAP", sample_config());
    c.check(*t);
  }
}

TEST_F(StrategyStateTest, RefusedRecords) {
  struct Case {
    const char* name;
    std::function<Json()> record;
    const char* message;
  };
  const Case cases[] = {
      {"incomplete layers on a guarded trader",
       [] {
         Json r = open_record();
         r["fill_prices"] = parse_json("[100]");
         r["parked_cycles"] = parse_json(R"([{"ordId": "1", "remaining": 1}])");
         return r;
       },
       "BTC-USDT-SWAP 保存的分层状态不完整，禁止清空轮次并重开"},
      {"incomplete layers with an execution guard",
       [] {
         Json r = open_record();
         r["layer_idx"] = -1;
         r["execution_guard"] = parse_json(R"({"clOrdId": "ORVORabc"})");
         return r;
       },
       "BTC-USDT-SWAP 保存的分层状态不完整，禁止清空轮次并重开"},
      {"layer sizes of the wrong length",
       [] {
         Json r = open_record();
         r["layer_sizes"] = parse_json("[1]");
         return r;
       },
       "策略剩余分层数量无效"},
      {"non-positive layer size",
       [] {
         Json r = open_record();
         r["layer_sizes"] = parse_json("[1, 0]");
         return r;
       },
       "策略剩余分层数量无效"},
      {"parked cycles not an array",
       [] {
         Json r = flat_record();
         r["parked_cycles"] = Json::object();
         return r;
       },
       "轮次状态文件格式无效"},
      {"bad inventory ledger",
       [] {
         Json r = flat_record();
         r["external_inventory"] = parse_json(R"({"version": 4, "symbol": "BTC-USDT-SWAP"})");
         return r;
       },
       "旧仓隔离记录无效，禁止清空后重新开始"},
      {"record not an object", [] { return Json::array(); }, "BTC-USDT-SWAP 策略状态格式无效"},
      {"layer index not a number",
       [] {
         Json r = open_record();
         r["layer_idx"] = "two";
         return r;
       },
       "BTC-USDT-SWAP 保存的策略状态字段 layer_idx 格式无效"},
      {"fractional layer index",
       [] {
         Json r = open_record();
         r["layer_idx"] = 1.5;
         return r;
       },
       "BTC-USDT-SWAP 保存的策略状态字段 layer_idx 格式无效"},
      {"reconcile floor beyond any time",
       [] {
         Json r = flat_record();
         r["manual_reconcile_after_ms"] = 1.7e26;
         return r;
       },
       "BTC-USDT-SWAP 保存的策略状态字段 manual_reconcile_after_ms 格式无效"},
      {"save time beyond any time",
       [] {
         Json r = flat_record();
         r.erase("manual_reconcile_after_ms");
         r["updated_at"] = -1e300;
         return r;
       },
       "BTC-USDT-SWAP 保存的策略状态字段 updated_at 格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store("BTC-USDT-SWAP", c.record());
    const Json before = env.state();
    try {
      env.trader("BTC-USDT-SWAP", sample_config());
      ADD_FAILURE() << "trader was created";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(env.state(), before) << "a refused record must not be rewritten";
  }
}

TEST_F(StrategyStateTest, IncompleteUnguardedRecordResetsAndSaves) {
  Json r = open_record();
  r["fill_prices"] = parse_json("[100]");
  store("BTC-USDT-SWAP", r);
  auto t = env.trader("BTC-USDT-SWAP", sample_config());
  EXPECT_FALSE(t->in_position);
  EXPECT_EQ(t->layer_idx, -1);
  EXPECT_NE(env.main_log.text().find("[warning] BTC-USDT-SWAP 保存的分层状态不完整，已重置持仓流程"), std::string::npos);
  const Json saved = env.record("BTC-USDT-SWAP");
  EXPECT_EQ(saved["in_position"], false);
  EXPECT_EQ(saved["fill_prices"], Json::array());
}

TEST_F(StrategyStateTest, OpenCycleKeepsSavedConfiguration) {
  Json saved_config = sample_config();
  saved_config["sz"] = 1;
  Json r = open_record();
  r["active_config"] = saved_config;
  store("BTC-USDT-SWAP", r);

  Json configured = sample_config();
  configured["sz"] = 2;
  configured["cwsx"] = 5000;
  auto t = env.trader("BTC-USDT-SWAP", configured);
  EXPECT_EQ(t->config["sz"], 1);
  EXPECT_EQ(t->cwsx, 5000);
  EXPECT_EQ(t->config["cwsx"], 5000);
  EXPECT_EQ(t->pending_config, configured);
  EXPECT_NE(env.main_log.text().find("BTC-USDT-SWAP 读取策略状态: trade_mode=long, position_side=long, "
                                     "in_position=True, layer_idx=1, pending_exit_order_id=, stop_trade_blocked=False"),
            std::string::npos);
}

TEST_F(StrategyStateTest, UnreadableFileIsLoggedAndRefused) {
  testing::write_file(env.context.state_path, "{");
  EXPECT_THROW(env.trader("BTC-USDT-SWAP", sample_config()), std::exception);
  EXPECT_NE(env.error_log.text().find("读取运行状态失败: "), std::string::npos);
  EXPECT_EQ(testing::read_file(env.context.state_path), "{");
}

}  // namespace
}  // namespace harbrook
