#pragma once
// Whole decision passes of an in-process trader against the in-process
// simulator through the real client: the trading fixture's contract at 100,
// its trader reaching the exchange through FailingBar, and one pass at a time.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/trading_fixture.h"
#include "testing/forwarding_exchange.h"

namespace harbrook::testing {

// Forwards to the real client; candle reads of one bar can be made to fail.
class FailingBar : public ForwardingExchange {
 public:
  using ForwardingExchange::ForwardingExchange;
  std::string failing_bar;
  Json candlesticks(const Json& p) override {
    if (p.value("bar", "") == failing_bar) return Json{{"code", "50001"}, {"msg", "down"}, {"data", Json::array()}};
    return inner_->candlesticks(p);
  }
};

class DecisionPassTest : public TradingTest {
 protected:
  DecisionPassTest() : TradingTest(100) {}

  void SetUp() override {
    TradingTest::SetUp();
    bars = std::make_shared<FailingBar>(client);
    client = bars;
  }

  // The fixture's three layers (1, 3, 9) with a range that never switches and
  // zy 0.003, merged with `overrides`.
  static Json pass_config(const Json& overrides = Json::object()) {
    Json config = Json{{"kdjgd", 1}, {"kdjgu", 99999}, {"zy", 0.003}};
    for (auto& [key, value] : overrides.items()) config[key] = value;
    return config;
  }
  SymbolTrader& make(const Json& overrides = Json::object()) { return make_trader(pass_config(overrides)); }

  // One pass at `price`; the exchange calls it made, by operation.
  std::map<std::string, int> pass_at(double price) {
    sim.set_price(kContract, price);
    sim.clear_requests();
    trader->trade_logic();
    std::map<std::string, int> calls;
    for (const auto& request : sim.requests()) ++calls[request.operation];
    for (const auto& request : sim.requests("place_order")) {
      const Json body = Json::parse(request.body);
      sent.push_back(body.value("side", "") + " " + body.value("posSide", "") + " " + body.value("ordType", "") + " " +
                     body.value("sz", "") + (body.contains("px") ? " @" + body.value("px", "") : ""));
    }
    return calls;
  }

  // Every order the passes sent, oldest first.
  const std::vector<std::string>& orders() const { return sent; }

  std::vector<std::string> sent;
  std::shared_ptr<FailingBar> bars;
};

using Calls = std::map<std::string, int>;

}  // namespace harbrook::testing
