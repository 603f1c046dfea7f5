#pragma once
// Test support for the trader's order execution and risk controls: the real OKX
// client against the in-process simulator, a real state file in a temporary
// account root, and a plain linear test contract (face value 1, lot 1, minimum
// 1) priced at 50 unless a derived fixture starts it elsewhere, so notional
// amounts are easy to read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "exchange/okx_client.h"
#include "simulator/simulator.h"

namespace harbrook::testing {

inline constexpr const char* kContract = "TST-USDT-SWAP";

class TradingTest : public ::testing::Test {
 protected:
  explicit TradingTest(double price = 50) : start_price(price) {}

  void SetUp() override {
    // The entry gate reads the analysis cache of this directory; a contract
    // that follows the analysis finds no feed there (loopback, closed port).
    setenv("HARBROOK_APP_DATA_DIR", env.dir.path().c_str(), 1);
    setenv("HARBROOK_ANALYSIS_URL", "http://127.0.0.1:1", 1);
    sim.set_instrument(Json{{"instId", kContract}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"},
                            {"ctMult", "1"}, {"lotSz", "1"}, {"minSz", "1"}, {"tickSz", "0.01"}, {"state", "live"},
                            {"settleCcy", "USDT"}, {"lever", "100"}});
    sim.set_price(kContract, start_price);
    sim.start();
    ClientOptions options{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", sim.base_url(),
                          std::chrono::seconds(10)};
    client = make_exchange_client(options);
  }

  // n layers with multipliers 1, k, k^2...; no position limit, no stop prices.
  static Json config_with(const Json& overrides) {
    Json config = sample_config();
    config["cwsx"] = 0;
    config["sz"] = 1;
    config["martingale"] = Json{{"n", 3}, {"k", 3}, {"start", 1}, {"intervals", {0.0033, 0.0033, 0.01}}, {"tp_ratio", 0.0033}};
    for (auto& [key, value] : overrides.items()) config[key] = value;
    return config;
  }

  SymbolTrader& make_trader(const Json& overrides = Json::object(), std::shared_ptr<ExchangeApi> api = nullptr) {
    if (!api) api = client;
    trader.reset();
    std::filesystem::remove(env.context.state_path);  // every trader starts from a fresh record
    trader = std::make_unique<SymbolTrader>(env.context, kContract, config_with(overrides), ExchangeClients{api, api, api});
    trader->instrument = sim.instrument(kContract);
    trader->last_price = start_price;
    trader->throttle_clock = [this] { return clock; };
    return *trader;
  }

  // Bodies of the orders the simulator received, oldest first.
  std::vector<Json> sent_orders() {
    std::vector<Json> out;
    for (const auto& request : sim.requests("place_order")) out.push_back(Json::parse(request.body));
    return out;
  }

  // Opens layers 0..count-1 through the trader (market orders at 50).
  void open_layers(int count, double base = 1.0) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(trader->_open_layer(i, base)) << "layer " << i;
  }

  double exchange_position(const std::string& pos_side) {
    double total = 0;
    for (const Json& row : sim.positions(okxsim::kDemoAccount)) {
      if (row.value("instId", "") == kContract && row.value("posSide", "") == pos_side) {
        total += std::stod(row.value("pos", "0"));
      }
    }
    return total;
  }

  void hold_position(const std::string& pos_side, double contracts) {
    sim.set_position(okxsim::kDemoAccount, kContract, pos_side, contracts, 50);
  }

  std::string log_text() const { return env.main_log.text(); }
  std::string error_text() const { return env.error_log.text(); }

  const double start_price;
  okxsim::Simulator sim;
  EngineTestContext env;
  std::shared_ptr<ExchangeApi> client;
  std::unique_ptr<SymbolTrader> trader;
  double clock = 1000;
};

// An exchange that answers every call with what the test set (default: an
// empty success) and records the parameters of each call; place_order can
// refuse stpMode like a client without that field would.
class ScriptedExchange : public ExchangeApi {
 public:
  std::map<std::string, Json> answers;
  std::map<std::string, std::vector<Json>> calls;
  bool refuse_stp_mode = false;

  Json place_order(const Json& p) override {
    if (refuse_stp_mode && p.contains("stpMode")) {
      calls["place_order_refused"].push_back(p);
      throw StpModeUnsupportedError();
    }
    return answer("place_order", p);
  }
#define HARBROOK_SCRIPTED_OP(name) \
  Json name(const Json& p) override { return answer(#name, p); }
  HARBROOK_SCRIPTED_OP(get_order)
  HARBROOK_SCRIPTED_OP(cancel_order)
  HARBROOK_SCRIPTED_OP(amend_order)
  HARBROOK_SCRIPTED_OP(pending_orders)
  HARBROOK_SCRIPTED_OP(pending_algo_orders)
  HARBROOK_SCRIPTED_OP(get_algo_order)
  HARBROOK_SCRIPTED_OP(positions)
  HARBROOK_SCRIPTED_OP(positions_history)
  HARBROOK_SCRIPTED_OP(bills_archive)
  HARBROOK_SCRIPTED_OP(withdrawal_history)
  HARBROOK_SCRIPTED_OP(trading_balance)
  HARBROOK_SCRIPTED_OP(account_config)
  HARBROOK_SCRIPTED_OP(get_leverage)
  HARBROOK_SCRIPTED_OP(set_leverage)
  HARBROOK_SCRIPTED_OP(fills_history)
  HARBROOK_SCRIPTED_OP(funding_balances)
  HARBROOK_SCRIPTED_OP(instruments)
  HARBROOK_SCRIPTED_OP(candlesticks)
#undef HARBROOK_SCRIPTED_OP

  static Json ok(const Json& data) { return Json{{"code", "0"}, {"msg", ""}, {"data", data}}; }

 private:
  Json answer(const std::string& op, const Json& params) {
    calls[op].push_back(params);
    auto it = answers.find(op);
    return it == answers.end() ? ok(Json::array()) : it->second;
  }
};

}  // namespace harbrook::testing
