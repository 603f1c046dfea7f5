// The 回测 routes: refusals of bad requests, a run over a history cache that
// the real download filled, its result and orders, a sweep, and that nothing
// of the account changes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backtest/history_cache.h"
#include "console/account_fixture.h"
#include "core/documents.h"
#include "simulator/simulator.h"
#include "testing/eventually.h"

namespace harbrook::console::testing {
namespace {

class BacktestRoutesTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    Json cfg = symbol_config();
    cfg["sz"] = 0.01;
    cfg["jgjd"] = 1;
    cfg["kdjgd"] = 1;
    cfg["kdjgu"] = 999999;
    put_symbol(kSymbol, cfg);
    open();
  }

  // Six hours of the simulator's past, fetched like `history fetch` does.
  void fill_cache() {
    okxsim::Simulator sim;
    sim.start();
    ScopedEnv base("HARBROOK_OKX_BASE_URL", sim.base_url());
    backtest::fetch_history(dir_.path(), kSymbol, kFrom, kFrom + 6 * 3600 * 1000);
  }

  // Polls a job until it is no longer running.
  Json finished(const std::string& id) {
    Json job;
    EXPECT_TRUE(harbrook::testing::eventually([&] {
      job = get("/api/backtests/" + id).body;
      return job.value("state", "") != "running";
    }, std::chrono::seconds(60)));
    return job;
  }

  static constexpr std::int64_t kFrom = 1709251200000;  // 2024-03-01T00:00:00Z
};

TEST_F(BacktestRoutesTest, BadRequestsAreRefused) {
  const Json period{{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-03-01T06:00:00Z"}};
  struct Case {
    const char* path;
    Json body;
    const char* message;
  } cases[] = {
      {"/api/backtests", Json{{"symbols", Json::array()}}, "请选择 1 到 10 个交易对"},
      {"/api/backtests", Json{{"symbols", {"ETH-USDT-SWAP"}}}, "交易对不在当前账户配置中"},
      {"/api/backtests", Json{{"symbols", {kSymbol}}, {"from", "2024-03-02"}, {"to", "2024-03-01"}}, "结束时间必须晚于开始时间"},
      {"/api/backtests", Json{{"symbols", {kSymbol}}, {"balance", -1}}, "初始资金必须是正数"},
      {"/api/backtests", Json{{"symbols", {kSymbol}}, {"template_id", "nope"}}, "模板不存在"},
      {"/api/backtests/sweeps", Json{{"symbol", kSymbol}, {"parameters", Json::array()}}, "请选择 1 到 3 个参数"},
      {"/api/backtests/sweeps",
       Json{{"symbol", kSymbol},
            {"parameters", {{{"path", "zy"}, {"values", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})}},
                            {{"path", "sz"}, {"values", Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})}}}}},
       "组合数超过 256"},
  };
  for (const Case& c : cases) {
    Json body = c.body;
    for (auto it = period.begin(); it != period.end(); ++it) {
      if (!body.contains(it.key())) body[it.key()] = it.value();
    }
    const Answer a = call("POST", c.path, body);
    EXPECT_EQ(a.status, 400) << c.message;
    EXPECT_EQ(a.error(), c.message);
  }
  EXPECT_EQ(get("/api/backtests/unknown").status, 404);
  EXPECT_EQ(call("POST", "/api/backtests/unknown/cancel").status, 409);
}

TEST_F(BacktestRoutesTest, RunAndSweepOverTheCacheChangeNothingOfTheAccount) {
  fill_cache();
  const std::string revision_before = revision();
  const Json period{{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-03-01T06:00:00Z"}};

  Json body{{"symbols", {kSymbol}}, {"balance", 2000}};
  body.update(period);
  const Answer started = call("POST", "/api/backtests", body);
  ASSERT_EQ(started.status, 200) << started.error();
  const Json job = finished(started.body["id"]);
  ASSERT_EQ(job["state"], "done") << job.dump();
  const Json& summary = job["result"]["summary"];
  EXPECT_EQ(summary["minutes"], 360);
  EXPECT_EQ(summary["balance"], 2000.0);
  EXPECT_GT(summary["symbols"][kSymbol]["orders"].get<int>(), 0);
  const Json& charts = job["result"]["charts"];
  EXPECT_EQ(charts["ts"].size(), charts["equity"].size());
  EXPECT_EQ(charts["price"][kSymbol].size(), charts["ts"].size());
  EXPECT_FALSE(charts["marks"][kSymbol].empty());

  const Answer csv = get("/api/backtests/" + started.body["id"].get<std::string>() + "/orders.csv");
  EXPECT_EQ(csv.status, 200);

  // A period without history fails the job and says why.
  Json empty{{"symbols", {kSymbol}}, {"from", "2024-05-01"}, {"to", "2024-05-02"}};
  const Json failed = finished(call("POST", "/api/backtests", empty).body["id"]);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], std::string(kSymbol) + " 没有该时段的历史K线，请先运行 Harbrook history fetch");

  Json sweep{{"symbol", kSymbol},
             {"parameters", {{{"path", "zy"}, {"values", {0.002, 0.004}}}, {{"path", "martingale.k"}, {"values", {2, 3}}}}}};
  sweep.update(period);
  const Answer swept = call("POST", "/api/backtests/sweeps", sweep);
  ASSERT_EQ(swept.status, 200) << swept.error();
  const Json sweep_job = finished(swept.body["id"]);
  ASSERT_EQ(sweep_job["state"], "done") << sweep_job.dump();
  EXPECT_EQ(sweep_job["request"]["revision"], revision_before);
  const Json& rows = sweep_job["result"]["rows"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["values"], (Json{{"zy", 0.004}, {"martingale.k", 3}}));
  EXPECT_EQ(rows[3]["config"]["martingale"]["k"], 3);
  int front = 0;
  for (const Json& row : rows) front += row["pareto"].get<bool>();
  EXPECT_GE(front, 1);

  const Json listing = get("/api/backtests").body["jobs"];
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0]["kind"], "sweep");  // newest first
  // The account is as it was: configuration, no state file, no audit row.
  EXPECT_EQ(revision(), revision_before);
  EXPECT_FALSE(std::filesystem::exists(root() / "orvo_state.json"));
  EXPECT_FALSE(std::filesystem::exists(root() / "orvo_state_demo.json"));
}

}  // namespace
}  // namespace harbrook::console::testing
