// The combined take-profit order changed on the exchange behind the worker's
// back (filled in part, cancelled, or both) while another contract trades:
// the trader follows what the exchange shows, sends only what the new state
// calls for and keeps its records equal to the exchange's position.
#include <gtest/gtest.h>

#include <optional>

#include "engine/engine_context.h"

#include "faults/fault_run.h"

namespace harbrook::testing {
namespace {

using Orders = std::vector<std::string>;

class ExitOrderChangeTest : public FaultRunTest {
 protected:
  // Layers at 100, 99.6 and 99.2 (1, 3 and 9 contracts); at 98 the price is
  // 1.36 % under the average cost 99.3538... and the combined take profit
  // rests at 99.68 for 13. Returns its exchange id.
  std::string rest_combined_take_profit() {
    start_worker();
    for (const double price : {100.0, 99.6, 99.2}) {
      sim.set_price(kFaulted, price);
      const size_t layers = orders(kFaulted).size() + 1;
      EXPECT_TRUE(until([&] { return orders(kFaulted).size() == layers && record(kFaulted)["layer_idx"] == layers - 1; }))
          << row(kFaulted).dump();
    }
    sim.set_price(kFaulted, 98);
    EXPECT_TRUE(until([&] { return !record(kFaulted).value("pending_exit_order_id", "").empty(); }))
        << row(kFaulted).dump();
    const Orders built = {"buy long market 1", "buy long market 3", "buy long market 9",
                          "sell long limit 13 @99.68"};
    EXPECT_EQ(orders(kFaulted), built);
    return record(kFaulted)["pending_exit_order_id"];
  }
};

struct ExitChange {
  const char* name;
  std::optional<double> filled;  // filled by hand first
  bool cancelled;                // then cancelled by hand
  std::vector<double> layers;    // the trader's layer sizes afterwards
  Orders next;                   // what it sends then
};

std::ostream& operator<<(std::ostream& out, const ExitChange& c) { return out << c.name; }

class ExitOrderChangeCase : public ExitOrderChangeTest, public ::testing::WithParamInterface<ExitChange> {};

TEST_P(ExitOrderChangeCase, TraderFollowsTheExchange) {
  const ExitChange& c = GetParam();
  const std::string exit_id = rest_combined_take_profit();
  ASSERT_FALSE(HasFailure());
  const size_t changed_at = sim.requests().size();
  if (c.filled) sim.fill_order(okxsim::kDemoAccount, exit_id, *c.filled);
  if (c.cancelled) sim.cancel_order(okxsim::kDemoAccount, exit_id);

  ASSERT_TRUE(until([&] { return orders(kFaulted, changed_at) == c.next; })) << row(kFaulted).dump();
  ASSERT_TRUE(visits(kFaulted, 3));
  EXPECT_EQ(orders(kFaulted, changed_at), c.next);
  EXPECT_EQ(trading_requests(kFaulted, changed_at).size(), c.next.size());
  EXPECT_EQ(record(kFaulted)["layer_sizes"], Json(c.layers));
  EXPECT_EQ(row_error(kFaulted), "");
  EXPECT_EQ(position_defects(kFaulted), Orders{});
  EXPECT_FALSE(orders(kHealthy, changed_at).empty());
  EXPECT_EQ(row_error(kHealthy), "");
  EXPECT_EQ(position_defects(kHealthy), Orders{});
}

// A part fill waits; after a part fill and a cancel the remaining 9 contracts
// average 99.4222..., still 1.43 % above the price, so a new order goes out
// at 99.75 for them; a plain cancel brings back the same order.
INSTANTIATE_TEST_SUITE_P(
    OnTheExchange, ExitOrderChangeCase,
    ::testing::Values(ExitChange{"FilledInPart", 4, false, {1, 3, 9}, {}},
                      ExitChange{"FilledInPartThenCancelled", 4, true, {1, 3, 5}, {"sell long limit 9 @99.75"}},
                      ExitChange{"Cancelled", std::nullopt, true, {1, 3, 9}, {"sell long limit 13 @99.68"}}),
    [](const ::testing::TestParamInfo<ExitChange>& info) { return std::string(info.param.name); });

TEST_F(ExitOrderChangeTest, PartFillThenFullFillEndsTheCycleWithAPause) {
  const std::string exit_id = rest_combined_take_profit();
  ASSERT_FALSE(HasFailure());
  const size_t changed_at = sim.requests().size();
  sim.fill_order(okxsim::kDemoAccount, exit_id, 4);
  ASSERT_TRUE(visits(kFaulted, 2));
  EXPECT_EQ(position_defects(kFaulted), Orders{});
  sim.fill_order(okxsim::kDemoAccount, exit_id);

  ASSERT_TRUE(until([&] { return record(kFaulted)["in_position"] == false; })) << row(kFaulted).dump();
  ASSERT_TRUE(visits(kFaulted, 2));
  EXPECT_GT(record(kFaulted)["sleep_until"].get<double>(), epoch_seconds() + 3000);
  EXPECT_EQ(trading_requests(kFaulted, changed_at), Orders{});
  EXPECT_EQ(row_error(kFaulted), "");
  EXPECT_EQ(position_defects(kFaulted), Orders{});
  EXPECT_FALSE(orders(kHealthy, changed_at).empty());
}

}  // namespace
}  // namespace harbrook::testing
