// The operator console's account list and status: contract items current only
// while the engine and the row are fresh, the live summary from stored
// snapshots, the operator activity feed, and the route tables of both kinds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "console/fake_monitor.h"
#include "core/documents.h"
#include "core/file_lock.h"

namespace harbrook::console::testing {
namespace {

class OperatorRoutesTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    put_symbol(kSymbol);
    put_symbol("ETH-USDT-SWAP");
    open_operator();
  }
  void open_operator() {
    open(ConsoleKind::kOperator);
    monitor_ = std::make_shared<FakeMonitor>();
    app_->account_monitor = monitor_;
  }
  Json status() {
    Answer answer = get("/api/ops/status");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }

  std::shared_ptr<FakeMonitor> monitor_;
};

TEST_F(OperatorRoutesTest, WithTheWorkerStoppedNothingOfItsRowsIsShown) {
  write_telemetry(Json{{"mode", "live"},
                       {"engine_id", "e1"},
                       {"heartbeat", now_ - 1},
                       {"symbols", {{kSymbol, {{"last_price", 100.5}, {"layers", 2}, {"updated_at", now_ - 1}}}}}});
  Json answer = status();
  EXPECT_EQ(answer["revision"], revision());
  EXPECT_EQ(answer["engine"],
            (Json{{"running", false}, {"fresh", false}, {"mode", Json()}, {"engine_id", Json()}, {"heartbeat", Json()}}));
  ASSERT_EQ(answer["symbols"].size(), 2u);
  for (const Json& item : answer["symbols"]) {
    for (const char* key : {"price", "layers", "applied_enabled", "updated_at"}) EXPECT_TRUE(item[key].is_null()) << key;
    EXPECT_EQ(item["risk_locked"], false);
    EXPECT_EQ(item["error"], "");
  }
  EXPECT_EQ(answer["symbols"][0]["symbol"], kSymbol);
  EXPECT_EQ(answer["symbols"][1]["symbol"], "ETH-USDT-SWAP");
  EXPECT_EQ(answer["symbols"][0]["enabled"], false);
  EXPECT_EQ(answer["symbols"][0]["direction"], config()["symbols"][kSymbol]["dkcs"]);
  EXPECT_EQ(answer["account"], (Json{{"id", "default"}, {"name", "主账户"}}));
  EXPECT_EQ(answer["preview"], false);
  EXPECT_EQ(answer["server_time"], now_);
  // No snapshot stored by an admin console: nothing to show, and why.
  EXPECT_EQ(answer["summary"], (Json{{"equity", Json()},
                                     {"pnl", Json()},
                                     {"positions", Json::array()},
                                     {"balance_updated_at", Json()},
                                     {"positions_updated_at", Json()},
                                     {"error", ""},
                                     {"configured", false}}));
}

TEST_F(OperatorRoutesTest, ARowIsCurrentOnlyWhileTheEngineAndTheRowAreFresh) {
  LockScope worker(root() / "runtime" / "worker.lock");
  Json rows = {{kSymbol,
                {{"last_price", 100.5}, {"layers", 2}, {"entrading", true}, {"error", "BTC-USDT-SWAP 持仓不一致"},
                 {"risk_locked", 1}, {"updated_at", now_ - 59.5}}},
               {"ETH-USDT-SWAP", {{"last_price", 3000}, {"layers", 1}, {"updated_at", now_ - 60}}}};
  write_telemetry(Json{{"mode", "live"}, {"engine_id", "e1"}, {"heartbeat", now_ - 3}, {"symbols", rows}});
  Json answer = status();
  EXPECT_EQ(answer["engine"],
            (Json{{"running", true}, {"fresh", true}, {"mode", "live"}, {"engine_id", "e1"}, {"heartbeat", now_ - 3}}));
  const Json& current = answer["symbols"][0];
  EXPECT_EQ(current["price"], 100.5);
  EXPECT_EQ(current["layers"], 2);
  EXPECT_EQ(current["applied_enabled"], true);
  EXPECT_EQ(current["error"], "BTC-USDT-SWAP 持仓不一致");
  EXPECT_EQ(current["risk_locked"], true);
  EXPECT_EQ(current["updated_at"], now_ - 59.5);
  // 60 seconds old is no longer current, although the heartbeat is fresh.
  EXPECT_TRUE(answer["symbols"][1]["price"].is_null());
  EXPECT_TRUE(answer["symbols"][1]["layers"].is_null());

  // A heartbeat of 60 seconds makes the whole engine stale, a future one too.
  for (double heartbeat : {now_ - 60, now_ + 5}) {
    write_telemetry(Json{{"mode", "live"}, {"engine_id", "e1"}, {"heartbeat", heartbeat}, {"symbols", rows}});
    answer = status();
    EXPECT_EQ(answer["engine"]["running"], true);
    EXPECT_EQ(answer["engine"]["fresh"], false);
    EXPECT_TRUE(answer["symbols"][0]["price"].is_null());
    EXPECT_EQ(answer["symbols"][0]["risk_locked"], false);
  }
}

TEST_F(OperatorRoutesTest, TheSummaryShowsTheLiveAccountFromStoredSnapshots) {
  Json positions = {{{"instId", kSymbol}, {"posSide", "long"}, {"pos", "2"}, {"avgPx", "100"}, {"markPx", "101"},
                     {"upl", "2"}, {"ccy", "USDT"}, {"notionalUsd", "202"}},
                    {{"instId", "ETH-USDT-SWAP"}, {"posSide", "short"}, {"pos", "1"}, {"upl", "-0.5"}, {"ccy", "USDT"}}};
  monitor_->set(root(), Json{{"mode", "live"},
                             {"configured", true},
                             {"sections",
                              {{"balance", {{"rows", {{{"totalEq", "5000.25"}}}}, {"updated_at", now_ - 10},
                                            {"error", "查询超时或连接异常，请稍后重试"}, {"stale", false}}},
                               {"positions", {{"rows", positions}, {"updated_at", now_ - 20}, {"error", Json()},
                                              {"stale", false}}}}}});
  Json summary = status()["summary"];
  // The balance's last attempt failed: its figure is not shown as fresh.
  EXPECT_TRUE(summary["equity"].is_null());
  EXPECT_TRUE(summary["balance_updated_at"].is_null());
  EXPECT_EQ(summary["error"], "查询超时或连接异常，请稍后重试");
  EXPECT_EQ(summary["pnl"], (Json{{"USDT", 1.5}}));
  EXPECT_EQ(summary["positions_updated_at"], now_ - 20);
  ASSERT_EQ(summary["positions"].size(), 2u);
  EXPECT_EQ(summary["positions"][0], (Json{{"instId", kSymbol}, {"posSide", "long"}, {"pos", "2"}, {"avgPx", "100"},
                                           {"markPx", "101"}, {"upl", "2"}, {"ccy", "USDT"}}));
  EXPECT_TRUE(summary["positions"][1]["avgPx"].is_null());
  EXPECT_EQ(summary["configured"], true);

  monitor_->set(root(), Json{{"mode", "live"},
                             {"configured", true},
                             {"sections",
                              {{"balance", {{"rows", {{{"totalEq", "5000.25"}}}}, {"updated_at", now_ - 10},
                                            {"stale", false}}},
                               {"positions", {{"rows", positions}, {"updated_at", now_ - 200}, {"stale", true}}}}}});
  summary = status()["summary"];
  EXPECT_EQ(summary["equity"], 5000.25);
  EXPECT_EQ(summary["balance_updated_at"], now_ - 10);
  EXPECT_TRUE(summary["pnl"].is_null());
  EXPECT_EQ(summary["positions"], Json::array());
  EXPECT_EQ(summary["error"], "");
}

TEST_F(OperatorRoutesTest, ActivityListsTheLastEightOperatorActionsOfTheAccount) {
  for (int i = 0; i < 5; ++i) {
    for (bool enabled : {true, false}) {
      Answer toggled = call("POST", std::string("/api/symbols/") + kSymbol + "/toggle",
                            Json{{"revision", revision()}, {"enabled", enabled}});
      ASSERT_EQ(toggled.status, 200) << toggled.body;
      EXPECT_FALSE(toggled.body.contains("config"));
    }
  }
  // Neither the login nor an admin's change, nor another account's row, is listed.
  exec_sql(root(), "INSERT INTO audit (at, user, action, symbol, detail, account_id) VALUES "
                   "(1, 'admin', '开启交易对', 'X', '{}', 'default'), "
                   "(2, 'admin', '运维：开启交易对', 'Y', '{}', 'other')");
  Json activity = status()["activity"];
  ASSERT_EQ(activity.size(), 8u);
  EXPECT_EQ(activity[0], (Json{{"at", now_}, {"user", kAdminName}, {"action", "运维：暂停交易对"}, {"symbol", kSymbol}}));
  EXPECT_EQ(activity[1]["action"], "运维：开启交易对");
  for (const Json& row : activity) EXPECT_EQ(row["symbol"], kSymbol);
}

TEST_F(OperatorRoutesTest, OperatorAccountsListsEveryAccountInListOrder) {
  exec_sql(root(), "INSERT INTO trading_accounts VALUES ('0123456789abcdef0123456789abcdef', 'Later', '', 'r', 2e9)");
  exec_sql(root(), "INSERT INTO trading_accounts VALUES ('fedcba9876543210fedcba9876543210', 'Earlier', '', 'r', 1)");
  Answer answer = get("/api/ops/accounts");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, (Json{{"accounts",
                                {{{"id", "fedcba9876543210fedcba9876543210"}, {"name", "Earlier"}},
                                 {{"id", "default"}, {"name", "主账户"}},
                                 {{"id", "0123456789abcdef0123456789abcdef"}, {"name", "Later"}}}}}));
}

// Which console answers which account and operator route.
TEST_F(OperatorRoutesTest, RouteTables) {
  struct Case {
    ConsoleKind kind;
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {ConsoleKind::kOperator, "GET", "/api/ops/status", 200},
      {ConsoleKind::kOperator, "GET", "/api/ops/accounts", 200},
      {ConsoleKind::kOperator, "GET", "/api/accounts", 403},
      {ConsoleKind::kOperator, "POST", "/api/accounts", 403},
      {ConsoleKind::kOperator, "PUT", "/api/accounts/default", 403},
      {ConsoleKind::kOperator, "DELETE", "/api/accounts/default", 403},
      {ConsoleKind::kOperator, "PUT", "/api/accounts/default/primary", 403},
      {ConsoleKind::kOperator, "GET", "/api/dashboard", 403},
      {ConsoleKind::kAdmin, "GET", "/api/ops/status", 404},
      {ConsoleKind::kAdmin, "GET", "/api/ops/accounts", 404},
      {ConsoleKind::kAdmin, "GET", "/api/accounts", 200},
  };
  for (ConsoleKind kind : {ConsoleKind::kOperator, ConsoleKind::kAdmin}) {
    open(kind);
    app_->account_monitor = monitor_;
    for (const Case& c : cases) {
      if (c.kind != kind) continue;
      Json body = std::string(c.method) == "GET" ? Json() : Json::object();
      Answer answer = call(c.method, c.path, body);
      EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
      if (c.status == 403) {
        EXPECT_EQ(answer.error(), "运维端仅允许查看状态和控制交易对开关") << c.path;
      }
    }
  }
  // An id outside the accounts is refused by the operator console.
  open(ConsoleKind::kOperator);
  client_->headers["X-Account-ID"] = "0123456789abcdef0123456789abcdef";
  Answer unknown = get("/api/ops/status");
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.error(), "没有此交易账户的运维权限");
}

}  // namespace
}  // namespace harbrook::console::testing
