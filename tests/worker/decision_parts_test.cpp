// The decision pass's price feed and direction, on a trader whose market
// client is a scripted fake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "engine/engine_fixture.h"
#include "fake_exchange.h"

namespace harbrook {
namespace {

using testing::FakeExchange;

// A fake whose candle reads can raise a transport error.
class CandleExchange : public FakeExchange {
 public:
  bool time_out = false;
  Json candlesticks(const Json& params) override {
    if (time_out) throw ExchangeError(ExchangeError::Kind::kTimeout, "GET /api/v5/market/candles timed out");
    return FakeExchange::candlesticks(params);
  }
};

Json candle(const std::string& time, const Json& close) {
  return Json::array({time, "1", "2", "0.5", close, "10", "1", "10", "1"});
}

class DecisionPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HARBROOK_APP_DATA_DIR", env.dir.path().c_str(), 1);
    setenv("HARBROOK_ANALYSIS_URL", "http://127.0.0.1:1", 1);
  }
  SymbolTrader& make(const Json& overrides = Json::object()) {
    Json config = testing::sample_config();
    for (auto& [key, value] : overrides.items()) config[key] = value;
    trader = std::make_unique<SymbolTrader>(env.context, "BTC-USDT-SWAP", config,
                                            ExchangeClients{exchange, exchange, exchange});
    return *trader;
  }

  testing::EngineTestContext env;
  std::shared_ptr<CandleExchange> exchange = std::make_shared<CandleExchange>();
  std::unique_ptr<SymbolTrader> trader;
};

TEST_F(DecisionPartsTest, CandlesArriveOldestFirstAndSetTheLastPrice) {
  SymbolTrader& t = make();
  // Newest first, as the exchange sends them; the middle close is unreadable.
  exchange->answers["candlesticks"] =
      FakeExchange::ok(Json::array({candle("3", "101.5"), candle("2", "bad"), candle("1", "100")}));
  const auto table = t.update_kline("15m");
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ((*table)[0].time, "1");
  EXPECT_EQ((*table)[0].close, 100.0);
  EXPECT_EQ((*table)[1].close, 101.5);
  EXPECT_EQ(t.last_price, 101.5);
  EXPECT_EQ(t.last_error, "");
}

TEST_F(DecisionPartsTest, CandleFailuresRecordTheirReason) {
  static const struct {
    const char* name;
    Json answer;
    bool time_out;
    const char* error;
  } cases[] = {
      {"refused", Json{{"code", "50011"}, {"msg", "busy"}, {"data", Json::array()}}, false, "行情接口返回失败或无数据"},
      {"no rows", FakeExchange::ok(Json::array()), false, "行情接口返回失败或无数据"},
      {"not a record", Json::array(), false, "行情接口返回失败或无数据"},
      {"short row", FakeExchange::ok(Json::array({Json::array({"1", "1", "1", "1", "1"})})), false,
       "行情获取失败: invalid value"},
      {"no close", FakeExchange::ok(Json::array({candle("1", ""), candle("0", "-3")})), false,
       "行情获取失败: invalid value"},
      {"timeout", FakeExchange::ok(Json::array({candle("1", "5")})), true, "行情获取失败: exchange timeout"},
  };
  for (const auto& c : cases) {
    SymbolTrader& t = make();
    t.last_price = 7;
    exchange->answers["candlesticks"] = c.answer;
    exchange->time_out = c.time_out;
    EXPECT_FALSE(t.update_kline("3m").has_value()) << c.name;
    EXPECT_EQ(t.last_error, c.error) << c.name;
    EXPECT_EQ(t.last_price, 7) << c.name;
  }
  EXPECT_NE(env.error_log.text().find("BTC-USDT-SWAP update_kline error: GET /api/v5/market/candles timed out"),
            std::string::npos);
}

TEST_F(DecisionPartsTest, RangeSwitchesOnlyOnACrossingBetweenPasses) {
  static const struct {
    std::optional<double> previous;
    double price;
    double kdjgu;
    const char* start;
    const char* mode;
  } cases[] = {
      {1.9, 2.0, 2, "long", "short"},       // touching kdjgu from below
      {2.1, 2.2, 2, "long", "long"},        // already beyond: no crossing
      {std::nullopt, 2.5, 2, "long", "long"},  // first pass after a restart
      {1.5, 1.0, 2, "short", "long"},       // touching kdjgd (1) from above
      {0.9, 0.8, 2, "short", "short"},      // staying below kdjgd
      {5000, 90000, 99999, "long", "long"},  // the default kdjgu is never reached
  };
  for (const auto& c : cases) {
    SymbolTrader& t = make({{"kdjgd", 1}, {"kdjgu", c.kdjgu}});
    t.trade_mode = c.start;
    t.position_side = c.start;
    t.last_observed_price = c.previous;
    t._refresh_trade_mode(c.price);
    EXPECT_EQ(t.trade_mode, c.mode) << c.price;
    EXPECT_EQ(t.position_side, c.mode) << "flat traders follow the direction, price " << c.price;
    EXPECT_EQ(t.last_observed_price, c.price);
    EXPECT_EQ(env.record("BTC-USDT-SWAP")["last_observed_price"], c.price) << "saved";
  }
  EXPECT_NE(env.main_log.text().find("BTC-USDT-SWAP 区间方向切换: long->short, price=2.0, reason=触碰 kdjgu, kdjgd=1.0, "
                                     "kdjgu=2.0"),
            std::string::npos);
  EXPECT_NE(env.main_log.text().find("区间方向切换: short->long, price=1.0, reason=触碰 kdjgd"), std::string::npos);
}

TEST_F(DecisionPartsTest, InPositionTheSideWaitsForTheDecisionPass) {
  SymbolTrader& t = make({{"kdjgd", 1}, {"kdjgu", 2}});
  t.in_position = true;
  t.layer_idx = 0;
  t.fill_prices = {1.9};
  t.layer_highs = {1.9};
  t.last_observed_price = 1.9;
  t._refresh_trade_mode(2.0);
  EXPECT_EQ(t.trade_mode, "short");
  EXPECT_EQ(t.position_side, "long");
}

TEST_F(DecisionPartsTest, AnalysisMidpointDecidesOrKeepsTheDirection) {
  SymbolTrader& t = make({{"analysis_source", "ai"}, {"ai_midpoint", 100}});
  t._refresh_trade_mode(99);
  EXPECT_EQ(t.trade_mode, "long");
  t._refresh_trade_mode(101);
  EXPECT_EQ(t.trade_mode, "short");
  EXPECT_NE(env.main_log.text().find("long->short, price=101.0, reason=AI 中线 100"), std::string::npos);
  t._refresh_trade_mode(100);
  EXPECT_EQ(t.trade_mode, "short") << "on the midpoint the direction stays";
  EXPECT_EQ(t.ai_entry_reason, "");

  // Without a midpoint in the configuration the feed is asked; it is down.
  SymbolTrader& u = make({{"analysis_source", "ai"}});
  u.trade_mode = "short";
  u._refresh_trade_mode(1);
  EXPECT_EQ(u.trade_mode, "short");
  EXPECT_EQ(u.ai_entry_reason, "AI 中线暂不可用，保留当前方向并暂停新开；已有仓位继续管理");
  EXPECT_EQ(u.last_observed_price, 1);
}

TEST_F(DecisionPartsTest, PendingConfigurationDecidesTheDirection) {
  SymbolTrader& t = make();
  t.pending_config = testing::sample_config();
  t.pending_config["analysis_source"] = "ai";
  t.pending_config["ai_midpoint"] = 50;
  t._refresh_trade_mode(60);
  EXPECT_EQ(t.trade_mode, "short");
}

}  // namespace
}  // namespace harbrook
