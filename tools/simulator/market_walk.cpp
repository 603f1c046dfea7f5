/*
 * Turns a seed into tick-aligned price paths and feeds them to the simulator. The constructor
 * reduces each contract to its log start price and an integer tick. Each step then draws one
 * normal value per contract, moves the log price and rounds only the returned copy. All contracts
 * share one random engine, so their order is part of what makes a path repeatable.
 */
#include "simulator/market_walk.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "simulator/simulator.h"

namespace okxsim {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// "0.01" -> (1, 2), "5" -> (5, 0), "0.25" -> (25, 2).
std::pair<int64_t, int> parse_tick(const std::string& tick) {
  const size_t dot = tick.find('.');
  const std::string whole = tick.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : tick.substr(dot + 1);
  const std::string digits = whole + fraction;
  // The 15-digit cap keeps the conversion below within int64_t. A second dot fails the digit test,
  // and "." or an empty string leaves no digits.
  if (digits.empty() || digits.size() > 15 || fraction.size() > 12 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("not a tick size: '" + tick + "'");
  }
  const int64_t units = std::stoll(digits);
  if (units <= 0) throw std::invalid_argument("not a tick size: '" + tick + "'");
  return {units, static_cast<int>(fraction.size())};
}

}  // namespace

// tracks_ is filled in the order of contracts_, and step_market relies on the shared index. The
// negated comparison also rejects NaN.
MarketWalk::MarketWalk(std::vector<WalkContract> contracts, const WalkOptions& options)
    : contracts_(std::move(contracts)), options_(options), engine_(options.seed) {
  for (const WalkContract& contract : contracts_) {
    if (!(contract.start > 0) || !std::isfinite(contract.start)) {
      throw std::invalid_argument("start price of " + contract.inst_id + " must be positive");
    }
    const auto [units, decimals] = parse_tick(contract.tick);
    const double log_start = std::log(contract.start);
    tracks_.push_back(Track{log_start, log_start, units, decimals});
  }
}

// Each pair of uniform draws yields two normal values; the second waits in spare_ for the next
// call, which may serve another contract.
double MarketWalk::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Two uniform draws in (0, 1] from the top 53 bits; the twister's output is
  // fixed by the standard, so a seed gives the same path on every platform.
  auto uniform = [this] { return (static_cast<double>(engine_() >> 11) + 1.0) / 9007199254740992.0; };
  const double radius = std::sqrt(-2.0 * std::log(uniform()));
  const double angle = kTwoPi * uniform();
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return radius * std::cos(angle);
}

double MarketWalk::on_tick(const Track& track, double price) const {
  const double scale = std::pow(10.0, track.decimals);
  // With tick "0.25" (25 units, 2 decimals), 60000.13 is 240000.52 ticks, rounds to 240001 and
  // returns 60000.25. The minimum of one tick keeps the price above zero.
  const int64_t ticks = std::max<int64_t>(1, std::llround(price * scale / static_cast<double>(track.tick_units)));
  // An exact integer over a power of ten: the double nearest the decimal, the
  // same value the tick's own text reads as.
  return static_cast<double>(ticks * track.tick_units) / scale;
}

std::vector<double> MarketWalk::step() {
  std::vector<double> prices;
  prices.reserve(tracks_.size());
  for (Track& track : tracks_) {
    // The log price stays unrounded, so tick rounding never builds up over the steps.
    track.log_price += options_.reversion * (track.log_start - track.log_price) + options_.volatility * normal();
    prices.push_back(on_tick(track, std::exp(track.log_price)));
  }
  return prices;
}

MarketWalk demo_market_walk(Simulator& simulator, const WalkOptions& options) {
  std::vector<WalkContract> contracts;
  for (const char* inst_id : {kSeedSwap, kSeedSwap2, kSeedFuture, kSeedFuture2}) {
    const Json row = simulator.instrument(inst_id);
    contracts.push_back(WalkContract{inst_id, simulator.price(inst_id), row.value("tickSz", std::string())});
  }
  return MarketWalk(std::move(contracts), options);
}

void step_market(Simulator& simulator, MarketWalk& walk) {
  const std::vector<double> prices = walk.step();
  for (size_t i = 0; i < prices.size(); ++i) simulator.set_price(walk.contracts()[i].inst_id, prices[i]);
}

}  // namespace okxsim
