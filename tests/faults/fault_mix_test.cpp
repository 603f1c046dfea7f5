// Exchange faults of random kinds on random operations of one contract, one
// after another over a fixed number of rounds, while its price path keeps it
// adding layers, taking profit and parking combined take-profit orders, and
// another contract trades beside it. The random generator starts from
// HARBROOK_FAULT_MIX_START (default below) and the round count from
// HARBROOK_FAULT_MIX_ROUNDS; a failure prints both and every fault injected,
// so a run can be repeated exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include "faults/fault_run.h"

namespace harbrook::testing {
namespace {

using namespace std::chrono_literals;
using Kind = okxsim::Fault::Kind;

constexpr std::uint64_t kDefaultStart = 11;
constexpr int kDefaultRounds = 12;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

// Shallow moves open, add, take profit on and close layers; a deep one walks
// down to the last layer, rests a combined take profit (parked at once, since
// rollover is on and the pause is 0) and comes back up through it.
std::vector<double> faulted_path(int rounds) {
  std::vector<double> path;
  for (int i = 0; i < rounds; ++i) {
    path.insert(path.end(), {100, 99.6, 100.0, 99.94, 100.5, 100.4});
    if (i % 2 == 1) path.insert(path.end(), {100, 99.6, 99.2, 98, 98, 99, 99.8, 100.4});
  }
  return path;
}

struct Choice {
  const char* operation;
  std::vector<Kind> kinds;
  int weight;
};

// Operations of the faulted contract and the faults each may meet. Stalls
// cost the client's whole time-out, so a run has at most one.
const std::vector<Choice>& choices() {
  static const std::vector<Choice> table = {
      {"positions", {Kind::kErrorCode, Kind::kMalformedBody, Kind::kTimeout}, 4},
      {"candlesticks", {Kind::kErrorCode, Kind::kMalformedBody, Kind::kEmptyData, Kind::kTimeout}, 4},
      {"pending_orders", {Kind::kErrorCode, Kind::kMalformedBody, Kind::kFullPage}, 2},
      {"pending_algo_orders", {Kind::kErrorCode, Kind::kMalformedBody, Kind::kFullPage}, 2},
      {"get_order", {Kind::kErrorCode, Kind::kMalformedBody, Kind::kEmptyData, Kind::kTimeout}, 3},
      {"place_order", {Kind::kErrorCode, Kind::kMalformedBody, Kind::kTimeout, Kind::kPartialFill}, 1},
  };
  return table;
}

// Guarded traders (rollover on) confirm every market order by reading it
// back, so a read that fails there leaves the guard and blocks the contract
// for good; unguarded ones trade on until an order itself goes astray.
class FaultMixTest : public FaultRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FaultMixTest, RandomFaultsOnOneContract) {
  const bool guarded = GetParam();
  const std::uint64_t start = env_number("HARBROOK_FAULT_MIX_START", kDefaultStart);
  const int rounds = static_cast<int>(env_number("HARBROOK_FAULT_MIX_ROUNDS", kDefaultRounds));
  std::mt19937_64 random(start);
  std::ostringstream journal;
  journal << "HARBROOK_FAULT_MIX_START=" << start << " HARBROOK_FAULT_MIX_ROUNDS=" << rounds
          << (guarded ? " guarded" : " unguarded") << "\n";

  sim.set_price_path(kFaulted, faulted_path(rounds + 20), "3m");
  start_worker(Json{{"rollover_on_tp", guarded}, {"sjjg", 0}});
  ASSERT_TRUE(until([&] { return record(kFaulted).value("in_position", false); })) << telemetry().dump();

  int weights = 0;
  for (const auto& choice : choices()) weights += choice.weight;
  bool stalled = false;
  for (int round = 0; round < rounds; ++round) {
    int pick = std::uniform_int_distribution<int>(0, weights - 1)(random);
    const Choice* choice = &choices().front();
    for (const auto& c : choices()) {
      if (pick < c.weight) {
        choice = &c;
        break;
      }
      pick -= c.weight;
    }
    Kind kind = choice->kinds[std::uniform_int_distribution<size_t>(0, choice->kinds.size() - 1)(random)];
    if (kind == Kind::kTimeout && stalled) kind = Kind::kErrorCode;
    stalled = stalled || kind == Kind::kTimeout;
    okxsim::Fault fault;
    fault.kind = kind;
    fault.inst_id = kFaulted;
    fault.times = std::uniform_int_distribution<int>(1, 3)(random);
    fault.delay = 10300ms;  // just past the client's time-out
    if (kind == Kind::kErrorCode && std::uniform_int_distribution<int>(0, 1)(random) == 1) fault.http_status = 503;
    if (kind == Kind::kTimeout) fault.times = 1;
    journal << "round " << round << ": " << choice->operation << " " << okxsim::fault_kind_name(kind) << " x"
            << fault.times << (fault.http_status != 200 ? " HTTP 503" : "") << "\n";
    sim.inject_fault(choice->operation, fault);
    ASSERT_TRUE(visits(kFaulted, 2, 60s)) << journal.str() << row(kFaulted).dump();
    journal << "  row error: '" << row_error(kFaulted) << "'\n";
  }
  sim.clear_faults();
  ASSERT_TRUE(visits(kFaulted, 3)) << journal.str();

  SCOPED_TRACE(journal.str());
  EXPECT_EQ(orders_on_unknown_state(kFaulted), std::vector<std::string>{});
  EXPECT_EQ(repeated_client_ids(), std::vector<std::string>{});
  EXPECT_EQ(telemetry().value("phase", ""), "running");

  // The faulted contract either trades on with the exchange agreeing with its
  // records, or stays blocked with its message and sends nothing.
  const std::string error = row_error(kFaulted);
  journal << "faulted contract ends with: '" << error << "'\n";
  if (error.empty()) {
    EXPECT_EQ(position_defects(kFaulted), std::vector<std::string>{});
  } else {
    const size_t blocked_at = sim.requests().size();
    ASSERT_TRUE(visits(kFaulted, 3));
    EXPECT_EQ(row_error(kFaulted), error);
    EXPECT_EQ(trading_requests(kFaulted, blocked_at), std::vector<std::string>{});
  }

  // The other contract traded all along and stays whole.
  EXPECT_GE(orders(kHealthy).size(), static_cast<size_t>(rounds));
  EXPECT_EQ(row_error(kHealthy), "");
  EXPECT_EQ(position_defects(kHealthy), std::vector<std::string>{});
  std::cout << journal.str();
}

INSTANTIATE_TEST_SUITE_P(Traders, FaultMixTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Guarded" : "Unguarded");
                         });

}  // namespace
}  // namespace harbrook::testing
