#include "simulator/market_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "simulator/simulator.h"

namespace okxsim {
namespace {

std::vector<WalkContract> contracts() {
  return {{"BTC-USDT-SWAP", 60000, "0.1"}, {"ETH-USDT-SWAP", 3000, "0.01"}, {"X-USDT-SWAP", 1234, "5"},
          {"Y-USDT-SWAP", 2.5, "0.25"}};
}

std::vector<std::vector<double>> walk(uint64_t seed, int steps) {
  MarketWalk market(contracts(), WalkOptions{.seed = seed});
  std::vector<std::vector<double>> out;
  for (int i = 0; i < steps; ++i) out.push_back(market.step());
  return out;
}

// Digits after the point in the shortest text that reads back as `value`.
int decimals(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  const std::string written(text, result.ptr);
  const size_t dot = written.find('.');
  EXPECT_EQ(written.find('e'), std::string::npos) << written;
  return dot == std::string::npos ? 0 : static_cast<int>(written.size() - dot - 1);
}

TEST(MarketWalk, SameSeedSamePathOtherSeedOtherPath) {
  EXPECT_EQ(walk(7, 200), walk(7, 200));
  EXPECT_NE(walk(7, 200), walk(8, 200));
}

TEST(MarketWalk, EveryPriceIsAWholeNumberOfTicks) {
  for (const auto& prices : walk(3, 2000)) {
    EXPECT_LE(decimals(prices[0]), 1) << prices[0];
    EXPECT_LE(decimals(prices[1]), 2) << prices[1];
    EXPECT_EQ(std::fmod(prices[2], 5.0), 0.0) << prices[2];
    EXPECT_EQ(std::fmod(prices[3] * 4, 1.0), 0.0) << prices[3];
    EXPECT_GE(prices[3], 0.25);
  }
}

TEST(MarketWalk, MovesEnoughForALadderWithinMinutesAndStaysBelievable) {
  // One step a second: within most five-minute windows the price ranges over
  // more than an added layer (0.4 %) plus a take profit (0.35 %) needs.
  const auto path = walk(11, 6 * 3600);
  int windows = 0, lively = 0;
  for (size_t from = 0; from + 300 <= path.size(); from += 300) {
    double low = path[from][0], high = low;
    for (size_t i = from; i < from + 300; ++i) {
      low = std::min(low, path[i][0]);
      high = std::max(high, path[i][0]);
    }
    ++windows;
    if ((high - low) / low >= 0.0075) ++lively;
  }
  EXPECT_GE(lively * 10, windows * 6) << lively << " of " << windows << " windows";
  // Six hours later the price is still within a believable distance of the start.
  for (const auto& prices : path) {
    EXPECT_GT(prices[0], 60000 * 0.8);
    EXPECT_LT(prices[0], 60000 * 1.25);
  }
}

TEST(MarketWalk, RefusesABadTickOrStart) {
  EXPECT_THROW(MarketWalk({{"A", 100, "0"}}, {}), std::invalid_argument);
  EXPECT_THROW(MarketWalk({{"A", 100, "1e-2"}}, {}), std::invalid_argument);
  EXPECT_THROW(MarketWalk({{"A", 0, "0.1"}}, {}), std::invalid_argument);
}

TEST(MarketWalk, DemoWalkMovesTwoSwapsAndADatedFutureOfTheSimulator) {
  Simulator simulator;
  MarketWalk market = demo_market_walk(simulator, WalkOptions{.seed = 5});
  std::vector<std::string> ids;
  for (const auto& contract : market.contracts()) ids.push_back(contract.inst_id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), kSeedSwap), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), kSeedSwap2), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), kSeedFuture), ids.end());

  const double before = simulator.price(kSeedSwap);
  bool moved = false;
  for (int i = 0; i < 20 && !moved; ++i) {
    step_market(simulator, market);
    moved = simulator.price(kSeedSwap) != before;
  }
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace okxsim
