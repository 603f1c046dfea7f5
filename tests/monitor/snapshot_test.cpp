// The readers over stored files: the details snapshot's period, daily results,
// curve and stale flags, the overview's short form, and damaged files.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/documents.h"
#include "core/errors.h"
#include "monitor/history.h"
#include "monitor/monitor_fixture.h"
#include "monitor/sections.h"
#include "monitor/store.h"
#include "testing/temp_dir.h"

namespace harbrook::monitor::testing {
namespace {

// 2025-03-10 10:00 in UTC+8.
constexpr double kTenAm = 1741572000;
constexpr int64_t kPeriodStart7 = 1741536000 - 6 * 86400;  // 2025-03-04 00:00 UTC+8

class SnapshotTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    now_ = kTenAm;
  }

  void store(const Json& sections) {
    create_location(location(root_));
    write_snapshot(location(root_), Json{{"sections", sections}});
  }

  static Json bill(const std::string& type, int64_t ts_ms, const std::string& pnl, const std::string& fee,
                   const std::string& bal_chg) {
    return Json{{"billId", std::to_string(ts_ms)}, {"ccy", "USDT"}, {"type", type}, {"pnl", pnl},
                {"fee", fee},  {"balChg", bal_chg}, {"ts", std::to_string(ts_ms)}};
  }
};

TEST_F(SnapshotTest, PeriodCutsWindowedRowsAndDailyResults) {
  const int64_t start_ms = kPeriodStart7 * 1000;
  store(Json{
      {"balance", {{"rows", Json::array({Json{{"totalEq", "10"}}})}, {"attempted_at", kTenAm - 100},
                   {"updated_at", kTenAm - 100}, {"error", nullptr}, {"incomplete", false}, {"window_start", nullptr}}},
      {"positions", {{"rows", Json::array()}, {"attempted_at", kTenAm - 200}, {"updated_at", kTenAm - 121},
                     {"error", nullptr}}},
      {"funding", {{"rows", Json::array()}, {"attempted_at", kTenAm}, {"error", "交易所返回的数据不完整"}}},
      {"bills", {{"rows", Json::array({bill("2", start_ms + 3600000, "1.5", "-0.2", "1.3"),
                                       bill("8", start_ms + 7200000, "0", "0", "-0.1"),
                                       bill("1", start_ms + 7300000, "0", "0", "1000"),
                                       bill("2", start_ms, "1", "0", "1"),
                                       bill("2", start_ms - 1, "5", "0", "5")})},
                 {"attempted_at", kTenAm - 1799}, {"updated_at", kTenAm - 1799}, {"error", nullptr},
                 {"incomplete", true}, {"window_start", 0}}},
      {"withdrawals", {{"rows", Json::array({Json{{"ts", std::to_string(start_ms - 5)}}})},
                       {"attempted_at", kTenAm - 1801}, {"updated_at", kTenAm - 1801}, {"error", nullptr}}},
  });
  monitor_ = make_monitor();
  Json details = monitor_->snapshot(root_, "demo", 7);
  EXPECT_EQ(details["configured"], true);
  EXPECT_EQ(details["period_start"], start_ms);
  EXPECT_EQ(details["timezone"], "Asia/Shanghai");
  EXPECT_EQ(details["server_time"], kTenAm);
  EXPECT_EQ(details["refreshing"], false);
  const Json& sections = details["sections"];
  EXPECT_FALSE(sections["balance"]["stale"]);
  EXPECT_TRUE(sections["positions"]["stale"]);  // 121 s
  EXPECT_TRUE(sections["funding"]["stale"]);    // never updated
  EXPECT_FALSE(sections["bills"]["stale"]);     // windowed: 1799 s
  EXPECT_TRUE(sections["withdrawals"]["stale"]);
  EXPECT_EQ(sections["bills"]["rows"].size(), 4u);  // the bill one millisecond before the period is left out
  EXPECT_TRUE(sections["withdrawals"]["rows"].empty());
  EXPECT_TRUE(sections["bills"]["incomplete"]);
  EXPECT_EQ(details["excluded_bills"], 1);
  EXPECT_EQ(details["daily"].dump(),
            R"([{"date":"2025-03-04","ccy":"USDT","pnl":"2.5","fee":"-0.2","funding":"-0.1","count":3,"net":"2.2"}])");
  // The stored file is left as it was.
  EXPECT_EQ(read_json(location(root_) / "snapshot.json")["sections"]["bills"]["rows"].size(), 5u);

  // Ninety days keep the older bill.
  EXPECT_EQ(monitor_->snapshot(root_, "demo", 90)["sections"]["bills"]["rows"].size(), 5u);
}

TEST_F(SnapshotTest, TheAnswerTextHoldsTheSnapshotAndFollowsItsChanges) {
  const int64_t start_ms = kPeriodStart7 * 1000;
  auto section = [&](Json rows, double updated_at) {
    return Json{{"rows", std::move(rows)}, {"attempted_at", updated_at}, {"updated_at", updated_at},
                {"error", nullptr}, {"incomplete", false}, {"window_start", 0}};
  };
  store(Json{{"balance", section(Json::array({Json{{"totalEq", "10"}}}), kTenAm - 100)},
             {"funding", Json{{"rows", Json::array()}, {"attempted_at", kTenAm}, {"error", "交易所返回的数据不完整"}}},
             {"bills", section(Json::array({bill("2", start_ms + 5, "1", "-0.1", "0.9"),
                                            bill("2", start_ms - 5, "9", "0", "9")}),
                               kTenAm - 1000)}});
  add_sample(history_database(location(root_)), kTenAm - 7200, 7, {1, 2});
  monitor_ = make_monitor();
  const Json extra{{"account_id", "default"}, {"mode", "demo"}, {"days", 7}};
  auto expected = [&](int days) {
    Json answer = monitor_->snapshot(root_, "demo", days);
    for (const auto& [key, value] : extra.items()) answer[key] = value;
    return answer;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first read", [] {}},
      {"the same files again", [] {}},
      {"time makes a section stale", [&] { now_ = kTenAm + 1000; }},
      {"a new snapshot", [&] {
         store(Json{{"bills", section(Json::array({bill("8", start_ms + 9, "0", "0", "-1")}), kTenAm)}});
       }},
      {"a new sample", [&] { add_sample(history_database(location(root_)), kTenAm + 600, 8, {3, 4}); }},
      {"the next day", [&] { now_ = kTenAm + 86400; }},
  };
  for (const Step& step : steps) {
    step.change();
    for (int days : {7, 30}) {
      Monitor::DetailsText text = monitor_->details_text(root_, "demo", days, extra);
      EXPECT_TRUE(text.configured) << step.name;
      EXPECT_EQ(parse_json(text.text), expected(days)) << step.name << " " << days;
    }
  }
  Monitor::DetailsText short_form = monitor_->details_text(root_, "live", 30, extra);
  EXPECT_FALSE(short_form.configured);
  EXPECT_EQ(short_form.text, R"({"configured":false,"sections":{},"daily":[],"curve":[],"refreshing":false,)"
                             R"("account_id":"default","mode":"demo","days":7})");
}

TEST_F(SnapshotTest, CurveShowsTheNewestSampleOfEachHourInThePeriod) {
  create_location(location(root_));
  const std::filesystem::path database = history_database(location(root_));
  const double hour = 1741568400;  // 09:00 UTC+8
  add_sample(database, kPeriodStart7 - 300, 1, {0, 0});
  add_sample(database, hour + 0, 100, {10, 1});
  add_sample(database, hour + 1500, 101, {11, 2});
  add_sample(database, hour + 3300, 102, {12, 3});
  add_sample(database, hour + 3600, 103, {13, 4});
  add_sample(database, hour + 3601, 999, {0, 0});  // same bucket as the one before: ignored
  monitor_ = make_monitor();
  Json curve = monitor_->snapshot(root_, "demo", 7)["curve"];
  EXPECT_EQ(curve.dump(), R"([{"at":1741571700,"equity":102.0,"long":12.0,"short":3.0},)"
                          R"({"at":1741572000,"equity":103.0,"long":13.0,"short":4.0}])");

  // Samples older than ninety days go when the next one is added.
  add_sample(database, kTenAm + kRetentionSeconds, 5, {0, 0});
  EXPECT_EQ(read_curve(database, 0).dump(), R"([{"at":1741572000,"equity":103.0,"long":13.0,"short":4.0},)"
                                            R"({"at":1749348000,"equity":5.0,"long":0.0,"short":0.0}])");
}

TEST_F(SnapshotTest, WithoutCredentialsOnlyTheShortForm) {
  monitor_ = make_monitor();
  EXPECT_EQ(monitor_->snapshot(root_, "live", 30).dump(),
            R"({"configured":false,"sections":{},"daily":[],"curve":[],"refreshing":false})");
  EXPECT_EQ(monitor_->overview(root_, "live").dump(),
            R"({"mode":"live","configured":false,"sections":{},"refreshing":false,"server_time":1741572000.0})");
  EXPECT_THROW(monitor_->overview(root_, "paper"), ValidationError);
}

// The snapshot is a cache: a damaged one is set aside, reported and read as
// missing by every reader, and the next collection starts it anew.
TEST_F(SnapshotTest, ADamagedSnapshotFileIsSetAsideAndReadAsMissing) {
  std::vector<std::string> reports;
  MonitorOptions with_report = options();
  with_report.report = [&reports](const std::string& message) { reports.push_back(message); };
  monitor_ = std::make_unique<Monitor>(with_report);
  collect(*monitor_, root_);
  const auto path = location(root_) / "snapshot.json";
  const std::string written = harbrook::testing::read_file(path);
  harbrook::testing::write_file(path, written.substr(0, written.size() / 2));

  EXPECT_EQ(monitor_->snapshot(root_, "demo", 30)["sections"], Json::object());
  EXPECT_EQ(monitor_->overview(root_, "demo")["sections"], Json::object());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("账户监控文件 " + path.string() + " 无法读取（")) << reports[0];
  EXPECT_FALSE(std::filesystem::exists(path));

  now_ = now_ + 61;
  collect(*monitor_, root_);
  EXPECT_FALSE(stored(root_)["sections"].empty());
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace harbrook::monitor::testing
