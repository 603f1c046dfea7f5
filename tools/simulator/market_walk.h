#pragma once
// okxsim::MarketWalk: a living market for the offline demo. Every contract
// follows its own seeded random walk of the log price, pulled gently back to
// where it started so that hours of walking stay in a believable range, and
// every price lands on the contract's tick. The same seed, contracts and
// options give the same prices, step after step.
//
// The default volatility (0.06 % per step, a step a second) moves a contract
// by about half a percent a minute: enough for a ladder with layer intervals
// and take profits of a few tenths of a percent to open, add, take profit and
// start again within minutes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace okxsim {

class Simulator;

struct WalkContract {
  std::string inst_id;
  double start = 0;  // first price, > 0
  std::string tick;  // the instrument's tickSz as written ("0.1", "0.01", "5")
};

struct WalkOptions {
  uint64_t seed = 1;
  double volatility = 0.0006;  // standard deviation of one step of the log price
  double reversion = 0.0005;   // share of the distance to the start taken back per step
};

class MarketWalk {
 public:
  // Throws std::invalid_argument for a start that is not positive or a tick
  // that is not a positive decimal number.
  MarketWalk(std::vector<WalkContract> contracts, const WalkOptions& options);

  // One step of every contract; the new prices in the contracts' order, each a
  // whole number of ticks, at least one tick.
  std::vector<double> step();

  const std::vector<WalkContract>& contracts() const { return contracts_; }

 private:
  struct Track {
    double log_start;
    double log_price;
    int64_t tick_units;  // the tick in units of 10^-decimals
    int decimals;
  };
  double normal();  // a standard normal draw (Box-Muller over the 64-bit Mersenne twister)
  double on_tick(const Track& track, double price) const;

  std::vector<WalkContract> contracts_;
  WalkOptions options_;
  std::mt19937_64 engine_;
  std::vector<Track> tracks_;
  bool has_spare_ = false;
  double spare_ = 0;
};

// The walk over the simulator's tradable demo contracts (the USDT swaps and the
// USDT dated futures of its seeded market), starting from their current prices.
MarketWalk demo_market_walk(Simulator& simulator, const WalkOptions& options);

// Applies one step: every contract's price moves (resting orders that the
// move crosses fill).
void step_market(Simulator& simulator, MarketWalk& walk);

}  // namespace okxsim
