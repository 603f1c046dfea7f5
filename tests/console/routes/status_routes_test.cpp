// The overview and the logs: freshness flags, the tail window, redaction and
// the per-account audit view.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "console/analysis_audit.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "exchange/credential_store.h"
#include "testing/temp_dir.h"

namespace harbrook::console::testing {
namespace {

using harbrook::testing::write_file;

class StatusRoutesTest : public AccountTest {};

TEST_F(StatusRoutesTest, WithoutTelemetryTheEngineIsStoppedAndStale) {
  put_symbol(kSymbol);
  Answer answer = get("/api/dashboard");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json& engine = answer.body["engine"];
  EXPECT_EQ(engine["running"], false);
  EXPECT_EQ(engine["stale"], true);
  EXPECT_TRUE(engine["age_seconds"].is_null());
  EXPECT_EQ(engine["stop_requested"], false);
  EXPECT_EQ(answer.body["config"], config());
  EXPECT_EQ(answer.body["revision"], revision());
  EXPECT_EQ(answer.body["account"]["id"], "default");
  EXPECT_EQ(answer.body["credentials"], (Json{{"live", false}, {"demo", false}}));
  EXPECT_EQ(answer.body["ai_analysis"], Json::object());
  EXPECT_TRUE(answer.body["warnings"].is_array());
  EXPECT_EQ(answer.body["account_snapshot"]["mode"], "live");
  EXPECT_EQ(answer.body["server_time"], now_);
}

TEST_F(StatusRoutesTest, AnOldHeartbeatIsStaleWhileTheWorkerStillRuns) {
  put_symbol(kSymbol);
  LockScope worker(root() / "runtime" / "worker.lock");
  write_telemetry(Json{{"mode", "demo"}, {"engine_id", "e1"}, {"phase", "running"}, {"heartbeat", now_ - 61}});
  Answer answer = get("/api/dashboard");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["engine"]["running"], true);
  EXPECT_EQ(answer.body["engine"]["stale"], true);
  EXPECT_EQ(answer.body["engine"]["age_seconds"], 61);
  EXPECT_EQ(answer.body["engine"]["phase"], "running");
  EXPECT_EQ(answer.body["account_snapshot"]["mode"], "demo");

  write_telemetry(Json{{"mode", "demo"}, {"engine_id", "e1"}, {"phase", "running"}, {"heartbeat", now_ - 2.4}});
  EXPECT_EQ(get("/api/dashboard").body["engine"]["stale"], false);
  EXPECT_EQ(get("/api/dashboard").body["engine"]["age_seconds"], 2);
  EXPECT_EQ(get("/api/dashboard?mode=paper").error(), "账户查询环境无效");
  EXPECT_EQ(get("/api/dashboard?mode=live").body["account_snapshot"]["mode"], "live");
}

TEST_F(StatusRoutesTest, TheOverviewShowsWhatTheStrategyHolds) {
  put_symbol(kSymbol);
  Json record = Json{{"in_position", true},    {"layer_idx", 1},
                     {"position_side", "long"}, {"fill_prices", Json::array({100.0, 99.67})},
                     {"layer_sizes", Json::array({1, 3})}};
  atomic_json(root() / "orvo_state.json", Json{{"symbol_states", Json{{kSymbol, record}}}});
  Answer answer = get("/api/dashboard");
  ASSERT_EQ(answer.status, 200);
  const Json& view = answer.body["positions_view"][kSymbol];
  EXPECT_EQ(view["in_position"], true);
  EXPECT_DOUBLE_EQ(view["average_price"].get<double>(), (100.0 + 3 * 99.67) / 4);
  EXPECT_DOUBLE_EQ(view["size"].get<double>(), 4);
  // Layer 3 follows 0.0033 below the newest fill; jgjd 2.
  EXPECT_DOUBLE_EQ(view["next_add_price"].get<double>(), 99.34);
}

// A stop request file that cannot be read while the worker runs leaves the
// overview up, with the problem and what to do on the engine.
TEST_F(StatusRoutesTest, AnUnreadableStopRequestIsShownOnTheOverview) {
  put_symbol(kSymbol);
  LockScope worker(root() / "runtime" / "worker.lock");
  write_telemetry(Json{{"mode", "demo"},
                       {"engine_id", "e1"},
                       {"phase", "running"},
                       {"heartbeat", wall_clock_now()},
                       {"capabilities", Json::array({"cooperative_stop_v1"})}});
  app_->set_clock(wall_clock_now);
  // The request file as the stop route writes it, then cut short.
  ASSERT_EQ(call("POST", "/api/engine/stop", Json{{"engine_id", "e1"}, {"confirmation", "停止引擎"}}).status, 202);
  EXPECT_EQ(get("/api/dashboard").body["engine"]["stop_requested"], true);
  const auto path = root() / "runtime" / "stop-request.json";
  const std::string written = harbrook::testing::read_file(path);
  write_file(path, written.substr(0, written.size() / 2));

  const Answer answer = get("/api/dashboard");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["engine"]["stop_requested"], false);
  EXPECT_EQ(answer.body["engine"]["stop_request_error"],
            "停止请求文件 runtime/stop-request.json 无法读取或格式无效：引擎会在处理下一个交易对前自行停止，交易所已有仓位及挂单保留。"
            "请检查该文件，确认无需停止后删除它，再重新启动引擎");
  EXPECT_EQ(answer.body["config"], config());
}

// The reason behind a 500 answer is kept in the console's log file.
TEST_F(StatusRoutesTest, AServiceFailureIsLoggedInTheDataDirectory) {
  std::filesystem::remove(root() / "orvo.json");
  const Answer answer = get("/api/dashboard");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.error(), "服务异常，请检查本机服务日志");
  const std::string log = harbrook::testing::read_file(root() / "logs" / "console.log");
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("控制台请求失败：GET /api/dashboard"), std::string::npos) << log;
  EXPECT_NE(log.find("orvo.json is missing in " + root().string()), std::string::npos) << log;
}

TEST_F(StatusRoutesTest, TheOverviewFailsWithAnInvalidConfiguration) {
  write_file(root() / "orvo.json", "{\"symbol_delay\": 99, \"symbols\": {}}");
  Answer answer = get("/api/dashboard");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.error(), "交易对间隔应为 0.1 到 60 秒");
  write_file(root() / "orvo.json", "{nope");
  EXPECT_EQ(get("/api/dashboard").status, 400);
}

TEST_F(StatusRoutesTest, LogLinesHideEveryStoredCredentialAndOkxVariable) {
  Json request = Json{{"revision", "initial"},
                      {"api_key", "demo-key-123"},
                      {"secret_key", "demo-secret-456"},
                      {"passphrase", "abc"}};
  save_credentials(root(), "demo", request);
  ::setenv("OKX_SECRET_KEY", "env-secret-789", 1);
  std::filesystem::create_directories(root() / "logs");
  write_file(root() / "logs" / "error.log",
             "first demo-key-123 and demo-secret-456\nsecond abc env-secret-789\n\xff broken\n");
  Answer answer = get("/api/logs?kind=error");
  ::unsetenv("OKX_SECRET_KEY");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["lines"], (Json::array({"first [REDACTED] and [REDACTED]", "second abc [REDACTED]",
                                                "\xEF\xBF\xBD broken"})));
}

TEST_F(StatusRoutesTest, TailsReadOnlyTheLastBytesAndFallBackToTheWorkerOutput) {
  EXPECT_EQ(get("/api/logs?kind=trade").body["lines"], Json::array());
  EXPECT_EQ(get("/api/logs?kind=orders").error(), "日志类型无效");

  write_file(root() / "runtime" / "worker-console.log", "worker started\n");
  EXPECT_EQ(get("/api/logs?kind=strategy").body["lines"], Json::array({"worker started"}));

  std::filesystem::create_directories(root() / "logs");
  std::string big;
  for (int i = 0; big.size() < 5'000'000; ++i) big += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
  write_file(root() / "logs" / "orvo.log", big);
  Json lines = get("/api/logs?kind=strategy").body["lines"];
  ASSERT_EQ(lines.size(), 150u);
  const std::string tail = big.substr(big.size() - 40000);
  for (const Json& line : lines) EXPECT_NE(tail.find(line.get<std::string>()), std::string::npos);
  EXPECT_EQ(big.substr(big.size() - 1 - lines.back().get<std::string>().size()), lines.back().get<std::string>() + "\n");
}

TEST_F(StatusRoutesTest, TheAuditViewShowsOnlyTheCurrentAccount) {
  put_symbol(kSymbol);
  ASSERT_EQ(call("POST", "/api/pause-all", Json{{"revision", revision()}}).status, 200);
  analysis_audit(*app_, root(), config(), config());
  analysis_audit(*app_, root() / "accounts" / std::string(32, 'd'), config(), config());
  Json items = get("/api/logs").body["items"];
  ASSERT_EQ(items.size(), 3u);  // login, pause all, analysis
  EXPECT_EQ(items[0]["action"], "AI 区间自动更新");
  EXPECT_EQ(items[0]["user"], "ai-analysis");
  EXPECT_TRUE(items[0]["detail"].is_string());
  EXPECT_EQ(items[1]["action"], "暂停全部新开及加仓");
  EXPECT_GT(items[0]["id"].get<int>(), items[1]["id"].get<int>());
  for (const Json& item : items) {
    for (const char* key : {"id", "at", "user", "action", "symbol", "detail"}) EXPECT_TRUE(item.contains(key));
  }
}

}  // namespace
}  // namespace harbrook::console::testing
