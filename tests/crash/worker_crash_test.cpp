// The trading worker killed with SIGKILL at many points of a trading scenario
// and restarted: at every exchange request of the scenario (before the
// exchange handles it and after, before the worker hears the answer) and at
// seeded random times (inside state saves and pauses, and twice in a row).
//
// Environment: HARBROOK_CRASH_POINTS kill points per scenario (default 24),
// HARBROOK_CRASH_SEED (default 20261215), HARBROOK_CRASH_JOBS runs at once
// (default 3). Each scenario prints the table of its endings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "crash/crash_run.h"

namespace harbrook::testing {
namespace {

using std::chrono::milliseconds;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

struct Case {
  CrashScenario scenario;
  bool guarded;  // market and take-profit orders go through the execution guard
  std::vector<std::string> orders;  // what the scenario sends when nothing dies
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.scenario.name; }

// Open at 100; 99.6 adds layer 1; 100 is its best; 99.94 closes layer 1;
// 99.5 and 99.1 add layers 1 and 2; 98.2 places the combined take profit at
// 99.59; 98.5 waits while it rests; 99.6 fills it.
const std::vector<double> kFullCycle = {100, 99.6, 100, 99.94, 99.5, 99.1, 98.2, 98.5, 99.6};

std::vector<Case> cases() {
  const std::vector<std::string> plain = {"buy long market 1", "buy long market 3", "sell long market 3",
                                          "buy long market 3", "buy long market 9", "sell long limit 13 @99.59"};
  std::vector<std::string> guarded;
  for (const auto& line : plain) guarded.push_back(line.find("limit") == std::string::npos ? line + " guarded" : line);
  // With rollover the take profit is parked at the next pass and the next
  // cycle waits sjjg; the path ends where the order rests.
  std::vector<double> rollover_path(kFullCycle.begin(), kFullCycle.end() - 2);
  return {
      {{"unguarded", Json::object(), kFullCycle}, false, plain},
      {{"shrink_to_limit", Json{{"shrink_to_limit", true}}, kFullCycle}, true, guarded},
      {{"rollover_on_tp", Json{{"rollover_on_tp", true}}, rollover_path}, true, guarded},
  };
}

std::string join(const std::vector<std::string>& lines, const char* separator = "\n") {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : separator) + line;
  return out;
}

// Order sizes compared as numbers ("1" and "1.0" alike).
std::string plain_sizes(const std::string& line) {
  std::istringstream words(line);
  std::string out, word;
  while (words >> word) {
    if (word.size() > 2 && word.ends_with(".0") && std::isdigit(static_cast<unsigned char>(word[0]))) {
      word.resize(word.size() - 2);
    }
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// The kill points of one scenario, chosen by the random generator within the budget: a
// quarter timer kills, the rest request kills, two thirds of them at the
// exchange's trading operations and one third at its reads.
std::vector<KillPoint> choose_points(const CrashEnding& reference, int budget, unsigned random_start) {
  std::mt19937 random(random_start);
  std::vector<KillPoint> trading, reads;
  const std::set<std::string> trading_ops = {"place_order", "get_order", "cancel_order", "amend_order"};
  for (size_t i = 0; i < reference.operations.size(); ++i) {
    for (bool after : {false, true}) {
      KillPoint point;
      point.request = static_cast<int>(i) + 1;
      point.after = after;
      (trading_ops.count(reference.operations[i]) ? trading : reads).push_back(point);
    }
  }
  std::shuffle(trading.begin(), trading.end(), random);
  std::shuffle(reads.begin(), reads.end(), random);
  const int timers = std::max(1, budget / 4);
  const int requests = budget - timers;
  // Two thirds at the trading operations, the rest at reads; either side
  // fills what the other cannot.
  const size_t at_reads = std::min(reads.size(), static_cast<size_t>(std::max(0, requests / 3)));
  const size_t at_trading = std::min(trading.size(), static_cast<size_t>(requests) - at_reads);
  std::vector<KillPoint> points(trading.begin(), trading.begin() + at_trading);
  for (const auto& p : reads) {
    if (static_cast<int>(points.size()) < requests) points.push_back(p);
  }
  const int span = std::max(300, static_cast<int>(reference.duration.count()));
  std::uniform_int_distribution<int> when(100, span);
  for (int i = 0; static_cast<int>(points.size()) < budget; ++i) {
    KillPoint point;
    point.at.push_back(milliseconds(when(random)));
    if (i % 2 == 1) point.at.push_back(milliseconds(when(random) / 2));
    points.push_back(point);
  }
  return points;
}

// The order a request kill at `request` met: the place_order requests of the
// first life up to it, counted, name the scenario's order of that rank.
std::string nth_order_before(const std::vector<std::string>& operations, int request,
                             const std::vector<std::string>& orders) {
  size_t rank = 0;
  for (int i = 0; i < request && i < static_cast<int>(operations.size()); ++i) {
    if (operations[i] == "place_order") ++rank;
  }
  return rank > 0 && rank <= orders.size() ? orders[rank - 1] : "(no order of the scenario)";
}

class WorkerCrashTest : public ::testing::TestWithParam<Case> {};

TEST_P(WorkerCrashTest, KilledWorkerNeverRepeatsOrLosesAnOrderAndResumesOrStaysBlocked) {
  const Case& c = GetParam();
  const CrashEnding reference = run_crash(c.scenario, KillPoint{});
  ASSERT_TRUE(reference.defects.empty()) << join(reference.defects);
  ASSERT_EQ(reference.outcome, "kill point not reached");
  std::vector<std::string> sent;
  for (const auto& line : reference.orders) sent.push_back(plain_sizes(line));
  ASSERT_EQ(sent, c.orders);

  const int budget = env_int("HARBROOK_CRASH_POINTS", 24);
  const unsigned random_start = static_cast<unsigned>(env_int("HARBROOK_CRASH_SEED", 20261215));
  const int jobs = std::max(1, env_int("HARBROOK_CRASH_JOBS", 3));
  const std::vector<KillPoint> points = choose_points(reference, budget, random_start);
  std::vector<CrashEnding> endings(points.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < points.size();) endings[i] = run_crash(c.scenario, points[i]);
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> table;
  std::map<std::string, int> by_point;
  for (size_t i = 0; i < points.size(); ++i) {
    const CrashEnding& e = endings[i];
    SCOPED_TRACE(points[i].label() + " (" + e.killed_at + ")");
    EXPECT_TRUE(e.defects.empty()) << join(e.defects) << "\norders: " << join(e.orders, "; ");
    table[e.outcome] += 1;
    if (points[i].request > 0 && e.reached) by_point[e.killed_at + " -> " + e.outcome.substr(0, 7)] += 1;
    // Exact expectations at the order itself. Where a guard was saved before
    // sending, the contract blocks whether the order left or not. Without a
    // guard, a market order that reached the exchange unconfirmed blocks (no
    // record knows it), while the combined take profit, whose client id is
    // saved before it is sent, is looked up by that id in the next life:
    // adopted when it reached the exchange, placed once when it did not.
    if (points[i].request > 0 && e.reached && e.killed_at.rfind("place_order", 0) == 0) {
      const bool reached_exchange = points[i].after;
      const std::string killed_order = nth_order_before(e.operations, points[i].request, c.orders);
      const bool take_profit = killed_order.find(" limit ") != std::string::npos;
      if (c.guarded || (reached_exchange && !take_profit)) {
        EXPECT_EQ(e.outcome.rfind("blocked: ", 0), 0u) << e.outcome << " (" << killed_order << ")";
      } else {
        EXPECT_EQ(e.outcome, "resumed") << killed_order;
      }
    }
  }
  std::ostringstream report;
  report << "[crash] scenario " << c.scenario.name << ": " << points.size() << " kill points, random start " << random_start << "\n";
  for (const auto& [outcome, count] : table) report << "[crash]   " << count << "  " << outcome << "\n";
  for (const auto& [point, count] : by_point) report << "[crash]     " << count << "  " << point << "\n";
  std::cout << report.str() << std::flush;
}

// How many requests a worker life makes before the run comes to rest varies
// with how soon its rows are seen, so a kill point taken from the reference
// run may lie past the rest of the life it kills. Such a point still kills
// that life (its visits at rest go on reading positions), and no later request
// kills the life that follows.
TEST(WorkerCrashKillPoints, RequestPastTheFirstLifesRestStillKillsItAndTheNextLifeSettles) {
  const CrashScenario scenario = cases().front().scenario;
  const CrashEnding reference = run_crash(scenario, KillPoint{});
  ASSERT_TRUE(reference.defects.empty()) << join(reference.defects);
  KillPoint point;
  point.request = static_cast<int>(reference.operations.size()) + 3;
  point.after = true;
  const CrashEnding ending = run_crash(scenario, point);
  EXPECT_TRUE(ending.defects.empty()) << join(ending.defects);
  EXPECT_TRUE(ending.reached) << ending.outcome;
  EXPECT_EQ(ending.outcome, "resumed");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WorkerCrashTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.scenario.name; });

}  // namespace
}  // namespace harbrook::testing
