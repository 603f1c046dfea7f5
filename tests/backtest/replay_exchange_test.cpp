// The replay exchange: fills, the in-minute price walk, candles of longer
// bars, funding, the instrument's rules and the liquidation check.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backtest/replay_exchange.h"
#include "core/clock.h"

namespace harbrook::backtest {
namespace {

constexpr const char* kContract = "TST-USDT-SWAP";
constexpr std::int64_t kStart = 1699999200000;  // a multiple of 15 minutes

Json instrument(const char* lever = "100") {
  return Json{{"instId", kContract}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"}, {"ctMult", "1"},
              {"lotSz", "1"},       {"minSz", "1"},       {"tickSz", "0.01"},   {"state", "live"}, {"lever", lever}};
}

MarketData market(const std::vector<std::array<double, 4>>& ohlc, std::vector<FundingRate> funding = {},
                  Json record = instrument()) {
  MarketData m;
  m.inst_id = kContract;
  m.instrument = std::move(record);
  for (size_t i = 0; i < ohlc.size(); ++i) {
    m.candles.push_back(Candle{kStart + static_cast<std::int64_t>(i) * kMinuteMs, ohlc[i][0], ohlc[i][1], ohlc[i][2],
                               ohlc[i][3], 1, 1, 100});
  }
  m.funding = std::move(funding);
  return m;
}

Json order(const char* side, const char* pos_side, const char* type, const char* sz, const char* px = "") {
  Json o{{"instId", kContract}, {"tdMode", "cross"}, {"side", side}, {"posSide", pos_side}, {"ordType", type}, {"sz", sz}};
  if (*px) o["px"] = px;
  return o;
}

std::string state_of(ReplayExchange& x, const Json& placed) {
  return x.get_order(Json{{"instId", kContract}, {"ordId", placed["data"][0]["ordId"]}})["data"][0]["state"];
}

TEST(ReplayExchangeTest, MarketOrdersFillAtThePriceWithSlippageAndTakerFee) {
  ReplayExchange x({market({{100, 101, 99, 100}})}, 1000, ReplayCosts{0.0002, 0.0005, 0.001});
  x.advance(0);
  const Json placed = x.place_order(order("buy", "long", "market", "2"));
  ASSERT_EQ(placed["code"], "0");
  const Json row = x.positions(Json{{"instId", kContract}})["data"][0];
  EXPECT_EQ(row["pos"], "2");
  EXPECT_EQ(row["avgPx"], "100.1");
  EXPECT_EQ(row["posSide"], "long");
  EXPECT_NEAR(x.cash(), 1000 - 2 * 100.1 * 0.0005, 1e-9);
  EXPECT_NEAR(x.equity(), x.cash() + (100 - 100.1) * 2, 1e-9);
  // Closing sells below the price; closing more than is held is refused.
  EXPECT_EQ(x.place_order(order("sell", "long", "market", "3"))["data"][0]["sCode"], "51169");
  ASSERT_EQ(x.place_order(order("sell", "long", "market", "2"))["code"], "0");
  EXPECT_EQ(x.positions(Json::object())["data"], Json::array());
  EXPECT_NEAR(x.cash(), 1000 + (99.9 - 100.1) * 2 - (100.1 + 99.9) * 2 * 0.0005, 1e-9);
  EXPECT_EQ(x.orders().size(), 2u);
  EXPECT_EQ(x.orders()[1].layer, 0);
}

TEST(ReplayExchangeTest, InstrumentRulesRefuseSizesAndPrices) {
  ReplayExchange x({market({{100, 100, 100, 100}})}, 1000, {});
  x.advance(0);
  EXPECT_EQ(x.place_order(order("buy", "long", "market", "1.5"))["data"][0]["sCode"], "51121");
  EXPECT_EQ(x.place_order(order("buy", "long", "limit", "1", "99.001"))["data"][0]["sCode"], "51006");
  Json other = order("buy", "long", "market", "1");
  other["instId"] = "OTHER-USDT-SWAP";
  EXPECT_EQ(x.place_order(other)["data"][0]["sCode"], "51001");
}

// A resting sell at 100.5: a rising minute (open, low, high, close) reaches
// it at its high and fills it as maker at its own price; a falling minute that
// only opens at 100.2 and falls does not.
TEST(ReplayExchangeTest, RestingLimitFillsWhenTheWalkReachesItAsMaker) {
  ReplayExchange x({market({{100, 100, 100, 100}, {100.2, 100.3, 99, 99.5}, {99.5, 100.6, 99.4, 100.1}})}, 1000,
                   ReplayCosts{0.0002, 0.0005, 0});
  x.advance(0);
  ASSERT_EQ(x.place_order(order("buy", "long", "market", "3"))["code"], "0");
  const Json tp = x.place_order(order("sell", "long", "limit", "3", "100.5"));
  ASSERT_EQ(tp["code"], "0");
  EXPECT_EQ(state_of(x, tp), "live");
  EXPECT_EQ(x.pending_orders(Json{{"instType", "SWAP"}})["data"].size(), 1u);
  EXPECT_EQ(x.positions(Json::object())["data"][0]["availPos"], "0");
  x.advance(1);
  EXPECT_EQ(state_of(x, tp), "live");
  const double before = x.cash();
  x.advance(2);
  EXPECT_EQ(state_of(x, tp), "filled");
  EXPECT_NEAR(x.cash() - before, 0.5 * 3 - 100.5 * 3 * 0.0002, 1e-9);
  EXPECT_EQ(x.orders()[1].fill_px, 100.5);
  EXPECT_GT(x.orders()[1].pnl, 0);
  const Json fills = x.fills_history(Json{{"instType", "SWAP"}, {"instId", kContract}})["data"];
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0]["execType"], "M");
  EXPECT_EQ(fills[0]["fillPx"], "100.5");
}

// Within one minute a rising candle walks open, low, high, close and a
// falling one open, high, low, close: of a resting close of a long at the high
// and a resting close of a short at the low, the one met first fills first.
TEST(ReplayExchangeTest, TheWalkVisitsLowThenHighWhenRisingAndHighThenLowWhenFalling) {
  for (const bool falling : {true, false}) {
    const std::array<double, 4> minute =
        falling ? std::array<double, 4>{100, 102, 98, 99} : std::array<double, 4>{100, 102, 98, 101};
    ReplayExchange x({market({{100, 100, 100, 100}, minute})}, 100000, {});
    x.advance(0);
    ASSERT_EQ(x.place_order(order("buy", "long", "market", "1"))["code"], "0");
    ASSERT_EQ(x.place_order(order("sell", "short", "market", "1"))["code"], "0");
    ASSERT_EQ(x.place_order(order("sell", "long", "limit", "1", "101.5"))["code"], "0");
    ASSERT_EQ(x.place_order(order("buy", "short", "limit", "1", "98.5"))["code"], "0");
    x.advance(1);
    const Json fills = x.fills_history(Json{{"instType", "SWAP"}})["data"];  // newest first
    ASSERT_EQ(fills.size(), 4u);
    EXPECT_EQ(fills[1]["fillPx"], falling ? "101.5" : "98.5") << (falling ? "falling" : "rising");
    EXPECT_EQ(fills[0]["fillPx"], falling ? "98.5" : "101.5") << (falling ? "falling" : "rising");
  }
}

TEST(ReplayExchangeTest, LongerBarsAreBuiltFromMinutesUpToTheCurrentOne) {
  std::vector<std::array<double, 4>> minutes;
  for (int i = 0; i < 7; ++i) minutes.push_back({100.0 + i, 100.5 + i, 99.5 + i, 100.2 + i});
  ReplayExchange x({market(minutes)}, 1000, {});
  x.advance(4);
  const Json bars = x.candlesticks(Json{{"instId", kContract}, {"bar", "3m"}, {"limit", "200"}})["data"];
  // kStart is a multiple of 3 minutes: minutes 0-2 make one bar, 3-4 the forming one.
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0][0], kStart + 3 * kMinuteMs);
  EXPECT_EQ(bars[0][1], 103);
  EXPECT_EQ(bars[0][2], 104.5);
  EXPECT_EQ(bars[0][3], 102.5);
  EXPECT_EQ(bars[0][4], 104.2);
  EXPECT_EQ(bars[0][8], 0);
  EXPECT_EQ(bars[1][4], 102.2);
  EXPECT_EQ(bars[1][8], 1);
  EXPECT_EQ(x.candlesticks(Json{{"instId", kContract}, {"bar", "1m"}, {"limit", "2"}})["data"].size(), 2u);
  EXPECT_EQ(x.candlesticks(Json{{"instId", kContract}, {"bar", "7m"}})["code"], "51000");
  // The clock stands at the current minute's last second.
  EXPECT_EQ(x.clock().wall(), (kStart + 4 * kMinuteMs) / 1000.0 + 59);
}

TEST(ReplayExchangeTest, FundingIsChargedAtItsTime) {
  ReplayExchange x({market({{100, 100, 100, 100}, {100, 100, 100, 100}, {100, 100, 100, 100}},
                           {{kStart + kMinuteMs + 1, 0.001}})},
                   1000, ReplayCosts{0, 0, 0});
  x.advance(0);
  ASSERT_EQ(x.place_order(order("buy", "long", "market", "2"))["code"], "0");
  x.advance(1);
  EXPECT_NEAR(x.funding(kContract), -0.2, 1e-12);
  EXPECT_NEAR(x.cash(), 999.8, 1e-12);
  x.advance(2);
  EXPECT_NEAR(x.cash(), 999.8, 1e-12);
}

// Lever 10: maintenance 5 % of the notional. 1000 long at 1 on 60 USDT: a fall
// to 0.99 leaves 50 against 49.5; to 0.98, 40 against 49: liquidated.
TEST(ReplayExchangeTest, CrossMarginLiquidationClosesEverythingAndStopsTrading) {
  ReplayExchange x({market({{1, 1, 1, 1}, {1, 1, 0.99, 0.99}, {0.99, 0.99, 0.98, 0.98}}, {}, instrument("10"))}, 60,
                   ReplayCosts{0, 0, 0});
  x.advance(0);
  ASSERT_EQ(x.place_order(order("buy", "long", "market", "1000"))["code"], "0");
  x.advance(1);
  EXPECT_FALSE(x.liquidated());
  x.advance(2);
  EXPECT_TRUE(x.liquidated());
  EXPECT_EQ(x.positions(Json::object())["data"], Json::array());
  EXPECT_NEAR(x.cash(), 40, 1e-9);
  EXPECT_EQ(x.place_order(order("buy", "long", "market", "1"))["code"], "1");
}

}  // namespace
}  // namespace harbrook::backtest

namespace harbrook::backtest {
namespace {

TEST(ReplayExchangeTest, DatedFutureIsDeliveredAtItsExpiry) {
  Json record = instrument();
  record["instId"] = kContract;
  record["expTime"] = std::to_string(kStart + 2 * kMinuteMs);
  ReplayExchange x({market({{100, 100, 100, 100}, {101, 101, 101, 101}, {102, 102, 102, 102}}, {}, record)}, 1000,
                   ReplayCosts{0, 0, 0});
  x.advance(0);
  ASSERT_EQ(x.place_order(order("buy", "long", "market", "2"))["code"], "0");
  ASSERT_EQ(x.place_order(order("sell", "long", "limit", "2", "150"))["code"], "0");
  x.advance(1);
  EXPECT_EQ(x.positions(Json::object())["data"].size(), 1u);
  x.advance(2);
  // Settled at the last price before delivery (101), nothing open, no new orders.
  EXPECT_EQ(x.positions(Json::object())["data"], Json::array());
  EXPECT_EQ(x.pending_orders(Json::object())["data"], Json::array());
  EXPECT_NEAR(x.cash(), 1002, 1e-9);
  EXPECT_EQ(x.place_order(order("buy", "long", "market", "1"))["data"][0]["sCode"], "51001");
}

}  // namespace
}  // namespace harbrook::backtest
