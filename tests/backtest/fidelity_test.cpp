// Fidelity: on one price path the backtest sends the orders that the real
// worker process sends to the simulator replaying that path. The simulator
// steps to the path's next point at every decision pass (the pass's 3m candle
// read); the backtest gets one flat minute per point (open = high = low =
// close), so both traders decide on the same prices.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "backtest/backtest.h"
#include "worker/scenario_fixture.h"

namespace harbrook::testing {
namespace {

using backtest::Candle;
using backtest::MarketData;

struct SentOrder {
  std::string side, pos_side, type;
  int layer = -1;  // opened (0 first) or closed (the newest); -1 several at once
  double size = 0, price = 0;
};

// Layers as the orders themselves show them: an opening order adds one, a
// closing order of the newest layer's size takes that one, a larger close
// (the combined take profit among them) takes them all; both sides are
// judged alike.
std::vector<SentOrder> with_layers(std::vector<SentOrder> orders) {
  std::map<std::string, std::vector<double>> layers;
  for (SentOrder& o : orders) {
    auto& held = layers[o.pos_side];
    const bool opening = o.side == (o.pos_side == "long" ? "buy" : "sell");
    double total = 0;
    for (double size : held) total += size;
    const bool newest = !held.empty() && std::fabs(held.back() - o.size) < 1e-9;
    if (opening) {
      o.layer = static_cast<int>(held.size());
      held.push_back(o.size);
    } else if (newest && (held.size() == 1 || std::fabs(total - o.size) > 1e-9)) {
      o.layer = static_cast<int>(held.size()) - 1;
      held.pop_back();
    } else {
      o.layer = -1;
      held.clear();
    }
  }
  return orders;
}

std::string describe(const std::vector<SentOrder>& orders) {
  std::string out;
  for (const auto& o : orders) {
    out += o.side + " " + o.pos_side + " " + o.type + " layer " + std::to_string(o.layer) + " " +
           std::to_string(o.size) + (o.type == "limit" ? " @" + std::to_string(o.price) : "") + "\n";
  }
  return out;
}

class FidelityTest : public WorkerScenarioTest {
 protected:
  std::vector<SentOrder> worker_orders() {
    std::vector<SentOrder> out;
    for (const auto& request : sim.requests("place_order")) {
      const Json body = Json::parse(request.body);
      SentOrder o{body.value("side", ""), body.value("posSide", ""), body.value("ordType", "")};
      o.size = std::stod(body.value("sz", "0"));
      if (body.contains("px")) o.price = std::stod(body.value("px", "0"));
      out.push_back(o);
    }
    return with_layers(out);
  }

  std::vector<SentOrder> backtest_orders(const Json& config, const std::vector<double>& path) {
    MarketData m;
    m.inst_id = kScenarioContract;
    m.instrument = linear_test_contract(kScenarioContract);
    m.instrument["instType"] = "SWAP";
    const std::int64_t start = 1699999200000;
    for (size_t i = 0; i < path.size(); ++i) {
      m.candles.push_back(Candle{start + static_cast<std::int64_t>(i) * backtest::kMinuteMs, path[i], path[i], path[i],
                                 path[i], 1, 1, 1});
    }
    std::vector<MarketData> markets;
    markets.push_back(std::move(m));
    const Json document{{"symbol_delay", 0.1}, {"symbols", {{kScenarioContract, config}}}};
    const auto result = backtest::run_backtest(document, std::move(markets), backtest::BacktestOptions{});
    std::vector<SentOrder> out;
    for (const auto& r : result.orders) {
      out.push_back(SentOrder{r.side, r.pos_side, r.ord_type, -1, r.sz, r.ord_type == "limit" ? r.px : 0});
    }
    const auto layered = with_layers(out);
    // The replay's own reading of the layers agrees with the orders'.
    for (size_t i = 0; i < layered.size(); ++i) {
      EXPECT_EQ(layered[i].layer, result.orders[i].layer) << i;
    }
    return layered;
  }

  // The worker's orders, after checking that the backtest's are the same.
  std::vector<SentOrder> expect_same_orders(const Json& config, const std::vector<double>& path) {
    document["symbols"][kScenarioContract] = config;
    sim.set_price_path(kScenarioContract, path, "3m");
    start_worker();
    EXPECT_TRUE(eventually([&] { return sim.path_remaining(kScenarioContract) == 0; }, std::chrono::seconds(90)))
        << telemetry().dump();
    EXPECT_TRUE(passes(3));
    const auto live = worker_orders();
    const auto replayed = backtest_orders(config, path);
    EXPECT_EQ(live.size(), replayed.size()) << "worker:\n" << describe(live) << "backtest:\n" << describe(replayed);
    if (live.size() != replayed.size()) return live;
    for (size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(live[i].side, replayed[i].side) << i;
      EXPECT_EQ(live[i].pos_side, replayed[i].pos_side) << i;
      EXPECT_EQ(live[i].type, replayed[i].type) << i;
      EXPECT_EQ(live[i].layer, replayed[i].layer) << i;
      EXPECT_EQ(live[i].size, replayed[i].size) << i;
      EXPECT_NEAR(live[i].price, replayed[i].price, 0.01 / 2) << i;  // within the tick
    }
    return live;
  }
};

// Layers added and closed one by one, then the combined take profit placed and
// filled (sjjg 0: no pause, so history time and the worker's time agree).
TEST_F(FidelityTest, LadderWithCombinedTakeProfit) {
  const auto orders =
      expect_same_orders(config_with({{"sjjg", 0}}), {100, 99.6, 100, 99.94, 99.5, 99.1, 98.2, 98.5, 99.6, 99.8, 99.2});
  // Open, add, close layer 1, add 1 and 2, the combined take profit, a new cycle.
  ASSERT_EQ(orders.size(), 8u) << describe(orders);
  EXPECT_EQ(orders[5].type, "limit");
  EXPECT_EQ(orders[6].layer, 0);
  EXPECT_EQ(orders[7].layer, 1);
}

// A seeded walk of 60 points, down then up through the top of the range,
// which turns the trader short.
TEST_F(FidelityTest, SeededWalkAcrossARangeSwitch) {
  std::mt19937 engine(7);
  std::normal_distribution<double> noise(0, 0.003);
  std::vector<double> path{100};
  for (int i = 1; i < 60; ++i) {
    const double drift = i < 25 ? -0.001 : 0.003;
    path.push_back(std::round(path.back() * std::exp(drift + noise(engine)) * 100) / 100);
  }
  ASSERT_GT(*std::max_element(path.begin() + 25, path.end()), 101.5);
  const auto orders = expect_same_orders(config_with({{"sjjg", 0}, {"kdjgd", 90}, {"kdjgu", 101.5}}), path);
  std::set<std::string> sides;
  for (const auto& o : orders) sides.insert(o.pos_side);
  EXPECT_EQ(sides.size(), 2u) << describe(orders);
  EXPECT_GE(orders.size(), 8u) << describe(orders);
}

}  // namespace
}  // namespace harbrook::testing
