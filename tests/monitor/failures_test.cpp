// Failures during collection: per-section errors that keep the last good rows,
// stale marks, credentials changed or an account removed while reading.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "monitor/monitor_fixture.h"
#include "monitor/sections.h"
#include "monitor/store.h"

namespace harbrook::monitor::testing {
namespace {

class FailureTest : public MonitorTest {};

okxsim::Fault error_code(const std::string& code) {
  okxsim::Fault fault;
  fault.kind = okxsim::Fault::Kind::kErrorCode;
  fault.code = code;
  return fault;
}

TEST_F(FailureTest, AFailedSectionKeepsItsRowsAndTheOthersGoOn) {
  sim_.seed_history(okxsim::kDemoAccount, okxsim::HistorySeed{});
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 2, 59000);
  monitor_ = make_monitor();
  collect(*monitor_, root_);
  const Json first = stored(root_);
  const double first_time = now_;

  okxsim::Fault malformed;
  malformed.kind = okxsim::Fault::Kind::kMalformedBody;
  okxsim::Fault stalled;
  stalled.kind = okxsim::Fault::Kind::kTimeout;
  stalled.delay = std::chrono::milliseconds(4000);
  client_timeout_ = std::chrono::milliseconds(1500);
  struct Case {
    const char* section;
    const char* operation;
    okxsim::Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {"balance", "trading_balance", error_code("50001"), "OKX 查询失败（代码 50001），请检查 API 权限和连接"},
      {"positions", "positions", error_code("5000X"), "OKX 查询失败（代码 unknown），请检查 API 权限和连接"},
      {"funding", "funding_balances", error_code("123456789012"), "OKX 查询失败（代码 unknown），请检查 API 权限和连接"},
      {"bills", "bills_archive", malformed, "查询超时或连接异常，请稍后重试"},
      {"withdrawals", "withdrawal_history", stalled, "查询超时或连接异常，请稍后重试"},
  };
  for (const Case& c : cases) sim_.inject_fault(c.operation, c.fault);
  monitor_ = make_monitor();  // the new client time-out
  now_ = now_ + kWindowedRefreshSeconds;
  collect(*monitor_, root_);

  const Json second = stored(root_);
  for (const Case& c : cases) {
    const Json& section = second["sections"][c.section];
    EXPECT_EQ(section["error"], c.error) << c.section;
    EXPECT_EQ(section["attempted_at"], now_.load()) << c.section;
    EXPECT_EQ(section["updated_at"], first_time) << c.section;
    EXPECT_EQ(section["rows"], first["sections"][c.section]["rows"]) << c.section;
  }
  for (const char* healthy : {"orders", "algos", "fills", "closed", "fills_futures", "closed_futures"}) {
    EXPECT_TRUE(second["sections"][healthy]["error"].is_null()) << healthy;
    EXPECT_EQ(second["sections"][healthy]["updated_at"], now_.load()) << healthy;
  }

  // Readers show the old rows marked stale together with the error.
  Json details = monitor_->snapshot(root_, "demo", 30);
  EXPECT_TRUE(details["sections"]["balance"]["stale"]);
  EXPECT_FALSE(details["sections"]["orders"]["stale"]);
  EXPECT_FALSE(details["sections"]["fills"]["stale"]);
  EXPECT_FALSE(details["sections"]["bills"]["stale"]);  // windowed: stale after 1800 s
  now_ = now_ + 1801;
  details = monitor_->snapshot(root_, "demo", 30);
  EXPECT_TRUE(details["sections"]["bills"]["stale"]);
  EXPECT_EQ(details["sections"]["bills"]["error"], "查询超时或连接异常，请稍后重试");
  Json overview = monitor_->overview(root_, "demo");
  EXPECT_TRUE(overview["sections"]["balance"]["stale"]);
  EXPECT_EQ(overview["sections"]["balance"]["error"], "OKX 查询失败（代码 50001），请检查 API 权限和连接");
}

TEST_F(FailureTest, SectionsAreReadAgainOnlyAfterTheirRefreshInterval) {
  monitor_ = make_monitor();
  collect(*monitor_, root_);
  sim_.clear_requests();

  monitor_->schedule(root_, "demo");  // within the schedule period: nothing starts
  monitor_->wait_until_idle();
  EXPECT_TRUE(sim_.requests().empty());

  now_ = now_ + kSchedulePeriodSeconds;
  pauses_ = 0;
  collect(*monitor_, root_);
  std::set<std::string> read;
  for (const auto& request : sim_.requests()) read.insert(request.operation);
  EXPECT_EQ(read, (std::set<std::string>{"trading_balance", "positions", "pending_orders", "pending_algo_orders",
                                         "funding_balances"}));
  EXPECT_EQ(pauses_.load(), 5 + 4);  // skipped sections cost no pause

  sim_.clear_requests();
  now_ = now_ + kWindowedRefreshSeconds - kSchedulePeriodSeconds;
  collect(*monitor_, root_);
  EXPECT_EQ(sim_.call_count("bills_archive"), 1);
  EXPECT_EQ(sim_.call_count("withdrawal_history"), 1);
}

TEST_F(FailureTest, AFillShownByThePositionsBringsTheWindowedSectionsAtOnce) {
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 2, 59000);
  monitor_ = make_monitor();
  collect(*monitor_, root_);
  const std::vector<std::string> windowed = {"bills_archive", "fills_history", "positions_history"};
  auto windowed_reads = [&] {
    int reads = 0;
    for (const std::string& operation : windowed) reads += sim_.call_count(operation);
    return reads;
  };

  // Prices move, positions stay: the windowed sections wait for their interval.
  sim_.set_price(okxsim::kSeedSwap, 61000);
  sim_.clear_requests();
  now_ = now_ + kSchedulePeriodSeconds;
  collect(*monitor_, root_);
  EXPECT_EQ(windowed_reads(), 0);

  // A layer was added: bills, fills and closed positions are read with it.
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 3, 59500);
  sim_.clear_requests();
  now_ = now_ + kSchedulePeriodSeconds;
  collect(*monitor_, root_);
  for (const std::string& operation : windowed) EXPECT_GE(sim_.call_count(operation), 1) << operation;
  EXPECT_EQ(stored_section(root_, "bills")["attempted_at"], now_.load());

  // The next minute, with nothing new, they wait again.
  sim_.clear_requests();
  now_ = now_ + kSchedulePeriodSeconds;
  collect(*monitor_, root_);
  EXPECT_EQ(windowed_reads(), 0);
}

TEST_F(FailureTest, NewCredentialsStartANewStoreAndNeverMixFigures) {
  sim_.add_api_key(okxsim::kDemoAccount, okxsim::ApiKey{"second-key", "second-secret", "second-pass"});
  monitor_ = make_monitor();
  const std::filesystem::path old_location = location(root_);
  // The key changes while the positions are being read.
  sim_.set_request_hook([&](const std::string& operation, bool after) {
    if (operation == "positions" && after) save_demo_credentials(root_, "second-key", "second-secret", "second-pass");
    return true;
  });
  collect(*monitor_, root_);
  sim_.set_request_hook(nullptr);

  const Json old_snapshot = read_json(old_location / "snapshot.json");
  EXPECT_EQ(old_snapshot["sections"].size(), 1u);  // balance; the positions read was dropped
  EXPECT_TRUE(old_snapshot["sections"].contains("balance"));
  EXPECT_EQ(sim_.call_count("pending_orders"), 0);

  // A refresh starts at once (the scope is no longer being collected), into
  // the new location, and leaves the old one as it was.
  const std::filesystem::path new_location = location(root_);
  ASSERT_NE(new_location, old_location);
  monitor_->enable(root_, "demo", true);
  monitor_->wait_until_idle();
  EXPECT_EQ(read_json(new_location / "snapshot.json")["sections"].size(), section_kinds().size());
  EXPECT_EQ(read_json(old_location / "snapshot.json"), old_snapshot);
  for (const auto& request : sim_.requests("pending_orders")) EXPECT_EQ(request.headers.at("ok-access-key"), "second-key");
}

TEST_F(FailureTest, ARemovedRootIsNeitherReadNorWrittenAgain) {
  std::filesystem::path other = make_root("other");
  monitor_ = make_monitor();
  sim_.set_request_hook([&](const std::string& operation, bool after) {
    if (operation == "positions" && after) monitor_->remove(root_);
    return true;
  });
  collect(*monitor_, root_);
  sim_.set_request_hook(nullptr);
  EXPECT_EQ(stored(root_)["sections"].size(), 1u);

  sim_.clear_requests();
  now_ = now_ + kWindowedRefreshSeconds;
  monitor_->enable(root_, "demo", true);
  monitor_->tick();
  monitor_->wait_until_idle();
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_EQ(stored(root_)["sections"].size(), 1u);

  // Other roots go on as before.
  collect(*monitor_, other);
  EXPECT_EQ(stored(other)["sections"].size(), section_kinds().size());
}

}  // namespace
}  // namespace harbrook::monitor::testing
