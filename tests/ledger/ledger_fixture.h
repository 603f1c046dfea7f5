#pragma once
// Test support for the cycle ledger: a trader of BTC-USDT-SWAP on the demo
// account of an in-process simulator, reached through the real OKX client, with
// a real state file in a temporary account root.
//
// LedgerTrader records the ledger's pauses instead of sleeping, and can "die"
// at a chosen state save (the save throws SimulatedCrash instead of writing), so
// a test can build a fresh trader from the state file as a restart would.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strategy_order.h"
#include "engine/symbol_trader.h"
#include "engine/engine_fixture.h"
#include "exchange/okx_client.h"
#include "simulator/simulator.h"

namespace harbrook::testing {

inline constexpr const char* kSymbol = "BTC-USDT-SWAP";

struct SimulatedCrash : std::runtime_error {
  SimulatedCrash() : std::runtime_error("simulated crash") {}
};

class LedgerTrader : public SymbolTrader {
 public:
  using SymbolTrader::SymbolTrader;

  void _ledger_pause(double seconds) override { pauses.push_back(seconds); }
  void _save_strategy_state() override {
    if (saves_before_crash == 0) throw SimulatedCrash();
    if (saves_before_crash > 0) --saves_before_crash;
    SymbolTrader::_save_strategy_state();
  }

  // External entry planning stands in for the real one: `proposal` is what it
  // proposes (null: nothing).
  Json plan_external_entries(const SideAmounts&, const SideAmounts&) override { return proposal; }

  std::vector<double> pauses;
  int saves_before_crash = -1;  // -1: never
  Json proposal;
};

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

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.start();
    ClientOptions options{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", sim_.base_url(),
                          std::chrono::seconds(10)};
    client_ = std::shared_ptr<ExchangeApi>(make_exchange_client(options));
  }
  void TearDown() override { client_.reset(); }

  // A trader built from the state file, as after a restart.
  std::unique_ptr<LedgerTrader> trader(Json config = sample_config()) {
    return std::make_unique<LedgerTrader>(ctx_.context, kSymbol, config, ExchangeClients{client_, client_, client_});
  }

  Json record() const { return ctx_.record(kSymbol); }

  // An order of the engine (engine tag and an "ORVO" client id) placed on the
  // exchange; returns its ordId.
  std::string engine_order(const std::string& side, const std::string& pos_side, double size,
                           const std::string& ord_type = "market", double price = 0, const std::string& cl_ord_id = "") {
    Json params = order_params(side, pos_side, size, ord_type, price);
    params["tag"] = kEngineTag;
    params["clOrdId"] = cl_ord_id.empty() ? "ORVOT" + std::to_string(++engine_orders_) : cl_ord_id;
    return placed_id(sim_.manual_order(okxsim::kDemoAccount, params));
  }

  // An order placed by hand on the website (no tag, no client id).
  std::string manual_order(const std::string& side, const std::string& pos_side, double size,
                           const std::string& ord_type = "market", double price = 0) {
    return placed_id(sim_.manual_order(okxsim::kDemoAccount, order_params(side, pos_side, size, ord_type, price)));
  }

  static Json order_params(const std::string& side, const std::string& pos_side, double size,
                           const std::string& ord_type, double price) {
    Json params{{"instId", kSymbol},   {"tdMode", "cross"}, {"side", side},
                {"posSide", pos_side}, {"ordType", ord_type}, {"sz", number_text(size)}};
    if (ord_type == "limit") params["px"] = number_text(price);
    return params;
  }

  // A limit price far above the market (a resting take profit of a long).
  double high_price() { return std::round(sim_.price(kSymbol) * 1.2); }

  double position(const std::string& pos_side) {
    for (const auto& row : sim_.positions(okxsim::kDemoAccount)) {
      if (row.value("instId", "") == kSymbol && row.value("posSide", "") == pos_side) {
        return std::stod(row.value("pos", "0"));
      }
    }
    return 0;
  }

  static std::string placed_id(const Json& answer) {
    EXPECT_EQ(answer.value("code", ""), "0") << answer.dump();
    return answer["data"][0].value("ordId", "");
  }

  // The trader holds `sizes` as its active long layers (saved).
  static void hold_long_layers(LedgerTrader& t, const std::vector<double>& sizes, double price) {
    t.in_position = true;
    t.position_side = "long";
    t.trade_mode = "long";
    t.layer_idx = static_cast<int>(sizes.size()) - 1;
    t.layer_sizes = Json(sizes);
    t.fill_prices.assign(sizes.size(), price);
    t.layer_highs.assign(sizes.size(), price);
    t._save_strategy_state();
  }

  EngineTestContext ctx_;
  okxsim::Simulator sim_;
  std::shared_ptr<ExchangeApi> client_;
  int engine_orders_ = 0;
};

}  // namespace harbrook::testing
