// The startup gate on a trader whose exchange is a scripted fake.
#include "worker/startup_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/errors.h"
#include "core/strategy_order.h"
#include "engine/engine_context.h"
#include "engine/engine_fixture.h"
#include "fake_exchange.h"

namespace harbrook::worker {
namespace {

using testing::FakeExchange;

constexpr const char* kContract = "BTC-USDT-SWAP";

Json instrument_record() {
  return Json{{"instId", kContract}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "0.01"},
              {"ctValCcy", "BTC"},   {"tickSz", "0.01"},   {"lotSz", "1"},        {"minSz", "1"},
              {"state", "live"},     {"expTime", ""},      {"lever", "100"}};
}

Json position(const std::string& side, const std::string& pos) {
  return Json{{"instId", kContract}, {"posSide", side}, {"pos", pos}};
}

// Conditional orders are listed per type; this fake has them of one type only.
class AlgoExchange : public FakeExchange {
 public:
  Json pending_algo_orders(const Json& params) override {
    Json answer = FakeExchange::pending_algo_orders(params);
    return params.value("ordType", "") == "conditional" ? answer : ok(Json::array());
  }
};

class StartupGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HARBROOK_APP_DATA_DIR", env.dir.path().c_str(), 1);
    setenv("HARBROOK_ANALYSIS_URL", "http://127.0.0.1:1", 1);
  }
  std::shared_ptr<SymbolTrader> make(const Json& overrides = Json::object()) {
    Json config = testing::sample_config();
    for (auto& [key, value] : overrides.items()) config[key] = value;
    trader = std::make_shared<SymbolTrader>(env.context, kContract, config, ExchangeClients{exchange, exchange, exchange});
    return trader;
  }
  // A long cycle holding layers of 1 and 2 contracts.
  void hold_long(SymbolTrader& t) {
    t.in_position = true;
    t.position_side = "long";
    t.layer_idx = 1;
    t.layer_sizes = Json::array({1, 2});
    t.fill_prices = {100, 99};
    t.layer_highs = {100, 99};
  }
  std::string reconcile_error(SymbolTrader& t, const Json& positions, const Json& orders) {
    try {
      reconcile({{kContract, &t}}, positions, orders);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  testing::EngineTestContext env;
  std::shared_ptr<AlgoExchange> exchange = std::make_shared<AlgoExchange>();
  std::shared_ptr<SymbolTrader> trader;
};

TEST_F(StartupGateTest, InstrumentChecks) {
  const double past_ms = (epoch_seconds() - 60) * 1000;
  const double future_ms = (epoch_seconds() + 86400) * 1000;
  static const struct {
    const char* name;
    Json config;
    Json record;  // members replacing the good record's; null: no record at all
    const char* error;
  } cases[] = {
      {"good", Json::object(), Json::object(), ""},
      {"absent", Json::object(), nullptr, "BTC-USDT-SWAP 合约不存在或不可交易"},
      {"suspended", Json::object(), Json{{"state", "suspend"}}, "BTC-USDT-SWAP 合约不存在或不可交易"},
      {"inverse", Json::object(), Json{{"ctType", "inverse"}}, "BTC-USDT-SWAP 仅支持有明确面值的线性合约"},
      {"no face value", Json::object(), Json{{"ctVal", ""}}, "BTC-USDT-SWAP 仅支持有明确面值的线性合约"},
      {"type", Json::object(), Json{{"instType", "FUTURES"}}, "合约类型与名称不一致"},
      {"expired", Json::object(), Json{{"expTime", std::to_string(static_cast<long long>(past_ms))}},
       "BTC-USDT-SWAP 合约已到期"},
      {"not expired", Json::object(), Json{{"expTime", std::to_string(static_cast<long long>(future_ms))}}, ""},
      {"face currency", Json::object(), Json{{"ctValCcy", "USD"}}, "BTC-USDT-SWAP 面值币种暂不支持，禁止估算名义价值"},
      {"lot", Json{{"sz", 1.5}}, Json::object(), "BTC-USDT-SWAP 层下单量 1.5 不满足 lotSz=1 / minSz=1"},
      {"jgjd 2 on tick 0.01", Json{{"jgjd", 2}}, Json::object(), ""},
      {"jgjd 1 on tick 0.01", Json{{"jgjd", 1}}, Json::object(), ""},
      {"jgjd 3 on tick 0.01", Json{{"jgjd", 3}}, Json::object(), "BTC-USDT-SWAP 价格精度不匹配 tickSz=0.01"},
      {"tick 0.05", Json{{"jgjd", 2}}, Json{{"tickSz", "0.05"}}, "BTC-USDT-SWAP 价格精度不匹配 tickSz=0.05"},
  };
  for (const auto& c : cases) {
    auto t = make(c.config);
    Json record;
    if (!c.record.is_null()) {
      record = instrument_record();
      for (auto& [key, value] : c.record.items()) record[key] = value;
    }
    try {
      validate_instrument(*t, record);
      EXPECT_EQ(std::string(c.error), "") << c.name;
      EXPECT_EQ(t->instrument, record) << c.name;
    } catch (const ConflictError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
      EXPECT_TRUE(t->instrument.is_null()) << c.name;
    }
  }
}

TEST_F(StartupGateTest, ReconcileComparesPositionsAndStrategyOrders) {
  const Json tagged = Json{{"instId", kContract}, {"ordId", "7"}, {"clOrdId", ""}, {"tag", kEngineTag}};
  const Json marked = Json{{"instId", kContract}, {"ordId", "8"}, {"clOrdId", "ORVOTPBTCUSDTS1"}, {"tag", ""}};
  const Json manual = Json{{"instId", kContract}, {"ordId", "9"}, {"clOrdId", "mine"}, {"tag", ""}};
  static const struct {
    const char* name;
    bool holding;
    Json positions;
    Json orders;
    const char* error;
  } cases[] = {
      {"matching", true, Json::array({position("long", "3"), position("short", "0")}), Json::array(), ""},
      {"smaller", true, Json::array({position("long", "2")}), Json::array(),
       "BTC-USDT-SWAP 实际持仓量与本地层数不一致，请先对账"},
      {"other side", true, Json::array({position("short", "3")}), Json::array(),
       "BTC-USDT-SWAP 交易所持仓方向与本地状态不一致，请先对账"},
      {"both sides", true, Json::array({position("long", "3"), position("short", "1")}), Json::array(),
       "BTC-USDT-SWAP 交易所持仓方向与本地状态不一致，请先对账"},
      {"unreadable size", true, Json::array({position("long", "x")}), Json::array(),
       "BTC-USDT-SWAP 实际持仓量与本地层数不一致，请先对账"},
      {"flat and clean", false, Json::array({position("long", "0")}), Json::array(), ""},
      {"flat with a position", false, Json::array({position("long", "1")}), Json::array(),
       "BTC-USDT-SWAP 存在未被策略状态接管的仓位，请先恢复正确状态文件"},
      {"other contract", false, Json::array({Json{{"instId", "ETH-USDT-SWAP"}, {"posSide", "long"}, {"pos", "1"}}}),
       Json::array(), ""},
      {"engine tag", false, Json::array(), Json::array({tagged}), "BTC-USDT-SWAP 存在未跟踪委托，请先对账"},
      {"strategy id", false, Json::array(), Json::array({marked}), "BTC-USDT-SWAP 存在未跟踪委托，请先对账"},
      {"manual order", false, Json::array(), Json::array({manual}), ""},
  };
  for (const auto& c : cases) {
    auto t = make();
    if (c.holding) hold_long(*t);
    EXPECT_EQ(reconcile_error(*t, c.positions, c.orders), c.error) << c.name;
  }

  // The recorded combined take-profit order is known.
  auto t = make();
  hold_long(*t);
  t->pending_exit_order_id = "8";
  EXPECT_EQ(reconcile_error(*t, Json::array({position("long", "3")}), Json::array({marked})), "");
}

TEST_F(StartupGateTest, PrepareRefusesFullOrderPagesAndUnenrolledConditionalOrders) {
  auto t = make();
  Json orders = Json::array();
  for (int i = 0; i < 99; ++i) orders.push_back(Json{{"instId", kContract}, {"ordId", std::to_string(i)}, {"tag", ""}});
  exchange->answers["pending_orders"] = FakeExchange::ok(orders);
  EXPECT_NO_THROW(prepare_symbol(*t));
  EXPECT_EQ(exchange->calls["pending_algo_orders"], 4) << "one page of each conditional-order type";

  orders.push_back(Json{{"instId", kContract}, {"ordId", "99"}, {"tag", ""}});
  exchange->answers["pending_orders"] = FakeExchange::ok(orders);
  try {
    prepare_symbol(*t);
    ADD_FAILURE() << "100 orders passed";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("不完整"), std::string::npos) << e.what();
  }

  exchange->answers["pending_orders"] = FakeExchange::ok(Json::array());
  exchange->answers["pending_algo_orders"] = FakeExchange::ok(Json::array({Json{
      {"instId", kContract}, {"algoId", "A1"}, {"ordType", "conditional"}, {"state", "live"}, {"side", "sell"},
      {"posSide", "long"}, {"sz", "1"}, {"reduceOnly", "true"}, {"tpTriggerPx", "120"}, {"tpOrdPx", "-1"},
      {"tpTriggerPxType", "last"}, {"slTriggerPx", ""}, {"closeFraction", ""}, {"tdMode", "cross"}}}));
  try {
    prepare_symbol(*t);
    ADD_FAILURE() << "an unenrolled conditional order passed";
  } catch (const ConflictError& e) {
    EXPECT_EQ(std::string(e.what()), "存在未单独登记的条件委托，请先登记旧仓旧单");
  }

  // Holding a position of its own the strategy cannot enrol: the way out is
  // cancelling the order.
  hold_long(*t);
  exchange->answers["positions"] = FakeExchange::ok(Json::array({position("long", "3")}));
  try {
    prepare_symbol(*t);
    ADD_FAILURE() << "an unenrolled conditional order passed";
  } catch (const ConflictError& e) {
    EXPECT_EQ(std::string(e.what()),
              "存在未单独登记的条件委托；新策略在该交易对仍有持仓或委托记录，不能登记，请在交易所撤销该条件委托");
  }
}

TEST_F(StartupGateTest, ProcessSymbolGatesOnceWhileActiveAndAtEveryVisitWhileInactive) {
  Json instruments = Json::object();
  ReadyMap ready;
  exchange->answers["instruments"] = FakeExchange::ok(Json::array({instrument_record()}));
  // A flat trader reads candles and then stays flat: its candles fail.
  exchange->answers["candlesticks"] = FakeExchange::ok(Json::array());

  auto active = make({{"jgjd", 2}});
  process_symbol(active, instruments, *exchange, ready);
  process_symbol(active, instruments, *exchange, ready);
  EXPECT_EQ(exchange->calls["instruments"], 1) << "a new contract is looked up once";
  EXPECT_EQ(exchange->calls["positions"] > 0, true);
  EXPECT_EQ(ready[kContract], active);
  EXPECT_EQ(active->instrument, instrument_record());
  EXPECT_EQ(exchange->calls["pending_algo_orders"], 4) << "gated once";
  EXPECT_EQ(active->last_error, "行情接口返回失败或无数据");

  // Switched off and flat: not looked up, not ready, gated at every visit.
  auto off = make({{"entrading", false}});
  instruments = Json::object();
  ready.clear();
  exchange->calls.clear();
  process_symbol(off, instruments, *exchange, ready);
  process_symbol(off, instruments, *exchange, ready);
  EXPECT_EQ(exchange->calls["instruments"], 0);
  EXPECT_TRUE(off->instrument.is_null());
  EXPECT_EQ(exchange->calls["pending_algo_orders"], 8);
  EXPECT_FALSE(ready.count(kContract));
  exchange->answers["positions"] = FakeExchange::ok(Json::array({position("long", "1")}));
  EXPECT_THROW(process_symbol(off, instruments, *exchange, ready), ConflictError);

  // An error anywhere removes the contract from the ready map.
  exchange->answers["positions"] = FakeExchange::ok(Json::array());
  ready[kContract] = active;
  exchange->answers["instruments"] = FakeExchange::ok(Json::array());
  instruments = Json::object();
  EXPECT_THROW(process_symbol(active, instruments, *exchange, ready), ConflictError);
  EXPECT_FALSE(ready.count(kContract));
}

}  // namespace
}  // namespace harbrook::worker
