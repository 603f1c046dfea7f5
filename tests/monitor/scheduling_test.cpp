// Scheduling across scopes (two collections at most, the watch file, the
// console's resume), the passive reader, and the equity and exposure history.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "monitor/monitor_fixture.h"
#include "monitor/sections.h"
#include "monitor/store.h"

namespace harbrook::monitor::testing {
namespace {

class SchedulingTest : public MonitorTest {};

// Holds every balance read until released; counts the reads waiting.
class Gate {
 public:
  bool pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return true;
  }
  void wait_for_waiting(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(SchedulingTest, AtMostTwoCollectionsRunAtOnce) {
  std::vector<std::filesystem::path> roots = {root_, make_root("second"), make_root("third")};
  Gate gate;
  sim_.set_request_hook([&](const std::string& operation, bool after) {
    return operation == "trading_balance" && !after ? gate.pass() : true;
  });
  monitor_ = make_monitor();
  for (const auto& root : roots) monitor_->schedule(root, "demo");
  gate.wait_for_waiting(2);
  EXPECT_TRUE(monitor_->snapshot(roots[0], "demo", 7)["refreshing"]);
  EXPECT_TRUE(monitor_->snapshot(roots[1], "demo", 7)["refreshing"]);
  EXPECT_FALSE(monitor_->snapshot(roots[2], "demo", 7)["refreshing"]);
  monitor_->schedule(roots[2], "demo");  // still no free slot
  EXPECT_FALSE(monitor_->snapshot(roots[2], "demo", 7)["refreshing"]);
  gate.open();
  monitor_->wait_until_idle();
  EXPECT_EQ(gate.waiting(), 2);
  EXPECT_FALSE(std::filesystem::exists(location(roots[2]) / "snapshot.json"));

  // The clock's next beat takes the waiting scope first: it is due, the
  // others are not.
  monitor_->tick();
  monitor_->wait_until_idle();
  EXPECT_EQ(stored(roots[2])["sections"].size(), section_kinds().size());
  EXPECT_EQ(gate.waiting(), 3);
  sim_.set_request_hook(nullptr);
}

TEST_F(SchedulingTest, EnableWatchesConfiguredModesOnce) {
  monitor_ = make_monitor();
  monitor_->enable(root_, "live");  // no live credentials: nothing happens
  EXPECT_FALSE(std::filesystem::exists(watch_file(root_)));
  monitor_->enable(root_, "demo");
  monitor_->wait_until_idle();
  // A refresh starts a collection at once, but sections read less than their
  // refresh interval ago are not read again.
  monitor_->enable(root_, "demo", true);
  monitor_->wait_until_idle();
  EXPECT_EQ(read_json(watch_file(root_)), Json::array({"demo"}));
  EXPECT_EQ(sim_.call_count("trading_balance"), 1);

  // A console starting over the same roots resumes the listed modes only.
  harbrook::testing::write_file(watch_file(root_), R"(["demo", "paper", 7])");
  std::filesystem::path broken = make_root("broken");
  harbrook::testing::write_file(watch_file(broken), "{");
  now_ = now_ + kSchedulePeriodSeconds;
  auto resumed = make_monitor();
  resume_watched(*resumed, {root_, broken});
  resumed->wait_until_idle();
  EXPECT_EQ(sim_.call_count("trading_balance"), 2);
  EXPECT_FALSE(std::filesystem::exists(location(broken)));
}

TEST_F(SchedulingTest, ThePassiveReaderNeverCollects) {
  SnapshotReader reader(options());
  Json overview = reader.overview(root_, "demo");
  EXPECT_EQ(overview["mode"], "demo");
  EXPECT_TRUE(overview["configured"]);
  EXPECT_EQ(overview["sections"], Json::object());
  EXPECT_FALSE(overview["refreshing"]);
  reader.enable(root_, "demo", true);
  reader.schedule(root_, "demo");
  reader.tick();
  reader.wait_until_idle();
  EXPECT_FALSE(reader.overview(root_, "live")["configured"]);
  EXPECT_TRUE(reader.snapshot(root_, "demo", 30)["sections"].empty());
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "runtime" / "monitor"));
  EXPECT_FALSE(std::filesystem::exists(watch_file(root_)));

  // What the admin console's monitor stored, the reader shows.
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 2, 59000);
  monitor_ = make_monitor();
  collect(*monitor_, root_);
  sim_.clear_requests();
  overview = reader.overview(root_, "demo");
  EXPECT_EQ(overview["sections"].size(), 3u);
  EXPECT_EQ(overview["sections"]["positions"]["rows"][0]["instId"], okxsim::kSeedSwap);
  EXPECT_FALSE(overview["sections"]["positions"]["stale"]);
  Json details = reader.snapshot(root_, "demo", 30);
  EXPECT_EQ(details["sections"].size(), section_kinds().size());
  EXPECT_EQ(details["curve"].size(), 1u);
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SchedulingTest, OneSamplePerFiveMinutesOfEquityAndExposure) {
  now_ = std::floor(now_ / 300) * 300 + 10;
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 2, 59000);
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap2, "short", 5, 3100);
  monitor_ = make_monitor();
  collect(*monitor_, root_);
  const Json first = monitor_->snapshot(root_, "demo", 7)["curve"];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["at"], static_cast<int64_t>(now_ - 10));
  EXPECT_DOUBLE_EQ(first[0]["long"].get<double>(), 1200);   // 2 x 0.01 BTC at 60000
  EXPECT_DOUBLE_EQ(first[0]["short"].get<double>(), 1500);  // 5 x 0.1 ETH at 3000
  const double equity = first[0]["equity"];

  // Same bucket: the first sample stays.
  sim_.set_cash(okxsim::kDemoAccount, "USDT", 5000);
  now_ = now_ + 280;
  collect(*monitor_, root_);
  EXPECT_EQ(monitor_->snapshot(root_, "demo", 7)["curve"], first);

  // Next bucket of the same hour: the hour shows its newest sample.
  now_ = now_ + 60;
  collect(*monitor_, root_);
  Json curve = monitor_->snapshot(root_, "demo", 7)["curve"];
  ASSERT_GE(curve.size(), 1u);
  EXPECT_NE(curve.back()["equity"].get<double>(), equity);
  EXPECT_EQ(curve.back()["at"], static_cast<int64_t>(now_ - 10 - 280 - 60 + 300));
}

}  // namespace
}  // namespace harbrook::monitor::testing
