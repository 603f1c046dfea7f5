// Engine start, stop and risk-lock release: refusals, the launched process's
// command line, directory, environment and output, and one real worker run
// against the loopback simulator.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "exchange/credential_store.h"
#include "simulator/simulator.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace harbrook::console::testing {
namespace {

using harbrook::testing::eventually;
using harbrook::testing::read_file;
using harbrook::testing::write_file;

void save_demo_keys(const std::filesystem::path& root, const std::string& key = okxsim::kDemoApiKey) {
  Json request = Json{{"revision", "initial"},
                      {"api_key", key},
                      {"secret_key", okxsim::kDemoSecretKey},
                      {"passphrase", okxsim::kDemoPassphrase}};
  save_credentials(root, "demo", request);
}

// Records what it was started with, writes one line of output, then waits
// until the test releases it.
constexpr const char* kFakeWorker = R"SH(#!/bin/sh
echo "fake worker says hello"
{ printf 'ARGS=%s\n' "$*"; printf 'CWD=%s\n' "$(pwd)"; env; } > launch.tmp && mv launch.tmp launch.txt
while [ ! -e release ]; do sleep 0.05; done
)SH";

class EngineRoutesTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    fake_ = dir_.path() / "fake-worker.sh";
    write_file(fake_, kFakeWorker);
    ::chmod(fake_.c_str(), 0700);
    executable_.emplace("HARBROOK_EXECUTABLE", fake_.string());
  }
  void TearDown() override {
    // Release every fake worker still waiting, and wait for it to go.
    for (const auto& root : launched_) write_file(root / "release", "");
    for (const auto& id : ids_) EXPECT_TRUE(eventually([&] { return !app_->workers.alive(id); }));
  }

  // A second trading account with its own root and configuration.
  std::string add_account() {
    const std::string id(32, 'c');
    exec_sql(dir_.path(), "INSERT INTO trading_accounts (id, name, note, revision, created_at) VALUES ('" + id +
                              "', '副账户', '', 'r', 2e9)");
    const auto account = root() / "accounts" / id;
    std::filesystem::create_directories(account / "runtime");
    write_file(account / ".account.json", "{\"id\": \"" + id + "\"}");
    atomic_json(account / "orvo.json", config());
    return id;
  }

  Json launched_with(const std::filesystem::path& account_root, const std::string& id) {
    launched_.push_back(account_root);
    ids_.push_back(id);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(account_root / "launch.txt"); }));
    Json seen = Json::object();
    std::istringstream lines(read_file(account_root / "launch.txt"));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return seen;
  }

  std::filesystem::path fake_;
  std::optional<ScopedEnv> executable_;
  std::vector<std::filesystem::path> launched_;
  std::vector<std::string> ids_;
};

TEST_F(EngineRoutesTest, StartRefusalsLaunchNothing) {
  put_symbol(kSymbol);
  EXPECT_EQ(call("POST", "/api/engine/start", Json{{"mode", "paper"}}).error(), "请选择模拟盘或实盘");
  EXPECT_EQ(call("POST", "/api/engine/start", Json{{"mode", "live"}, {"confirmation", "启动"}}).error(),
            "请输入“启动实盘”确认启用实际交易");
  EXPECT_EQ(call("POST", "/api/engine/start", Json{{"mode", "demo"}}).error(),
            "请先在系统设置中配置对应环境的 OKX API 凭据");
  save_demo_keys(root());
  write_config_file(Json{{"symbol_delay", 0.5}, {"symbols", Json::object()}});
  EXPECT_EQ(call("POST", "/api/engine/start", Json{{"mode", "demo"}}).error(), "请先新增交易对，再启动交易引擎");
  put_symbol(kSymbol);
  {
    LockScope worker(root() / "runtime" / "worker.lock");
    Answer busy = call("POST", "/api/engine/start", Json{{"mode", "demo"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.error(), "交易引擎已经运行或正在启动");
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "launch.txt"));
  EXPECT_EQ(audits("请求启动交易引擎"), 0);

  open(ConsoleKind::kOperator);
  EXPECT_EQ(call("POST", "/api/engine/start", Json{{"mode", "demo"}, {"confirmation", ""}}).error(),
            "运维端仅允许启用已配置的实盘引擎");
}

TEST_F(EngineRoutesTest, StartLaunchesTheWorkerInTheAccountRootAndRefusesASecondWhileItStarts) {
  put_symbol(kSymbol);
  save_demo_keys(root());
  write_file(root() / "runtime" / "worker-console.log", "earlier run\n");
  ScopedEnv key("OKX_API_KEY", "console-live-key");
  ScopedEnv state("ORVO_STATE_FILE", "/elsewhere/state.json");

  Answer started = call("POST", "/api/engine/start", Json{{"mode", "demo"}});
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.body["ok"], true);
  EXPECT_EQ(started.body["message"], "已提交启动，请查看引擎状态");
  Json seen = launched_with(root(), "default");
  EXPECT_EQ(seen["ARGS"], "--worker --mode demo");
  EXPECT_EQ(seen["CWD"], root().string());
  EXPECT_EQ(seen["ORVO_ACCOUNT_ROOT"], root().string());
  EXPECT_EQ(seen["ORVO_ACCOUNT_ID"], "default");
  EXPECT_FALSE(seen.contains("ORVO_STATE_FILE"));
  EXPECT_EQ(seen["OKX_API_KEY"], "console-live-key");  // the default account keeps the legacy variables
  EXPECT_EQ(read_file(root() / "runtime" / "worker-console.log"), "earlier run\nfake worker says hello\n");

  Answer second = call("POST", "/api/engine/start", Json{{"mode", "demo"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "交易引擎已经运行或正在启动");
  EXPECT_EQ(audits("请求启动交易引擎"), 1);
  Json detail = last_detail("请求启动交易引擎");
  EXPECT_EQ(detail["mode"], "demo");
  EXPECT_EQ(detail["pid"], started.body["pid"]);
}

TEST_F(EngineRoutesTest, AnotherAccountsWorkerNeverSeesOkxVariables) {
  put_symbol(kSymbol);
  const std::string id = add_account();
  const auto account = root() / "accounts" / id;
  save_demo_keys(account, "own-demo-key");
  const char* names[] = {"OKX_API_KEY", "OKX_SECRET_KEY", "OKX_PASSPHRASE", "OKX_DEMO_API_KEY",
                         "OKX_DEMO_SECRET_KEY", "OKX_DEMO_PASSPHRASE", "OKX_EXTRA"};
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : names) env.push_back(std::make_unique<ScopedEnv>(name, std::string("value-of-") + name));

  client_->headers["X-Account-ID"] = id;
  Answer started = call("POST", "/api/engine/start", Json{{"mode", "demo"}});
  ASSERT_EQ(started.status, 202) << started.body;
  Json seen = launched_with(account, id);
  EXPECT_EQ(seen["CWD"], account.string());
  EXPECT_EQ(seen["ORVO_ACCOUNT_ROOT"], account.string());
  EXPECT_EQ(seen["ORVO_ACCOUNT_ID"], id);
  for (auto it = seen.begin(); it != seen.end(); ++it) EXPECT_NE(it.key().rfind("OKX_", 0), 0u) << it.key();
  EXPECT_EQ(query_text(dir_.path(), "SELECT account_id FROM audit WHERE action = '请求启动交易引擎'"), id);
}

TEST_F(EngineRoutesTest, OneApiKeyServesOneAccountPerMode) {
  put_symbol(kSymbol);
  save_demo_keys(root());
  const std::string id = add_account();
  save_demo_keys(root() / "accounts" / id);
  client_->headers["X-Account-ID"] = id;
  Answer answer = call("POST", "/api/engine/start", Json{{"mode", "demo"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.error(), "该 API Key 已配置在其他交易账户中，请使用独立的 OKX 账户或子账户");
}

TEST_F(EngineRoutesTest, LaunchFailureAnswers500AndRegistersNothing) {
  put_symbol(kSymbol);
  save_demo_keys(root());
  ScopedEnv missing("HARBROOK_EXECUTABLE", (dir_.path() / "no-such-program").string());
  EXPECT_EQ(call("POST", "/api/engine/start", Json{{"mode", "demo"}}).status, 500);
  EXPECT_FALSE(app_->workers.alive("default"));
  EXPECT_EQ(audits("请求启动交易引擎"), 0);
}

TEST_F(EngineRoutesTest, UnlockQueuesACommandForTheRunningEngine) {
  put_symbol(kSymbol);
  const std::string path = std::string("/api/symbols/") + kSymbol + "/unlock";
  EXPECT_EQ(call("POST", path, Json{{"confirmation", "BTC"}}).error(), "请完整输入交易对名称确认解除风控锁");
  EXPECT_EQ(call("POST", path, Json{{"confirmation", kSymbol}}).error(), "交易引擎未运行，无法应用解锁");

  LockScope worker(root() / "runtime" / "worker.lock");
  write_telemetry(Json{{"engine_id", "e1"}, {"phase", "running"}, {"heartbeat", now_ - 61}});
  EXPECT_EQ(call("POST", path, Json{{"confirmation", kSymbol}}).error(), "引擎心跳过期，无法安全提交解锁");
  write_telemetry(Json{{"engine_id", "e1"}, {"phase", "running"}, {"heartbeat", now_ - 5}});
  EXPECT_EQ(call("POST", "/api/symbols/ETH-USDT-SWAP/unlock", Json{{"confirmation", "ETH-USDT-SWAP"}}).error(),
            "交易对不存在");
  {
    LockScope commands(root() / "runtime" / "commands.lock");
    Answer busy = call("POST", path, Json{{"confirmation", kSymbol}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.error(), "进程或配置文件正在使用中，请稍后重试");
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "runtime" / "commands.json"));

  ASSERT_EQ(call("POST", path, Json{{"confirmation", kSymbol}}).status, 200);
  ASSERT_EQ(call("POST", path, Json{{"confirmation", kSymbol}}).status, 200);
  Json queue = read_json(root() / "runtime" / "commands.json");
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0]["symbol"], kSymbol);
  EXPECT_EQ(queue[0]["engine_id"], "e1");
  EXPECT_EQ(queue[0]["at"], now_);
  EXPECT_EQ(queue[0]["id"].get<std::string>().size(), 24u);
  EXPECT_NE(queue[0]["id"], queue[1]["id"]);
  EXPECT_EQ(audits("请求解除风控锁"), 2);
  EXPECT_EQ(query_text(dir_.path(), "SELECT symbol FROM audit WHERE action = '请求解除风控锁'"), kSymbol);
}

TEST_F(EngineRoutesTest, StopNeedsTheExactConfirmationAndTheCurrentEngine) {
  EXPECT_EQ(call("POST", "/api/engine/stop", Json{{"engine_id", "e1"}, {"confirmation", "停止"}}).error(),
            "请输入“停止引擎”确认维护停机");
  write_telemetry(Json{{"engine_id", "e2"}, {"phase", "stopped"}});
  Answer stale = call("POST", "/api/engine/stop", Json{{"engine_id", "e1"}, {"confirmation", "停止引擎"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "引擎已发生变化，请刷新后操作");
  Answer gone = call("POST", "/api/engine/stop", Json{{"engine_id", "e2"}, {"confirmation", "停止引擎"}});
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body["stopped"], true);
  EXPECT_EQ(gone.body["message"], "该账户引擎已经停止");
  EXPECT_TRUE(last_detail("请求停止交易引擎")["method"].is_null());
  EXPECT_FALSE(std::filesystem::exists(root() / "runtime" / "stop-request.json"));

  open(ConsoleKind::kOperator);
  EXPECT_EQ(call("POST", "/api/engine/stop", Json{{"engine_id", "e2"}, {"confirmation", "停止引擎"}, {"x", 1}}).error(),
            "停止引擎请求无效");
}

// The real worker, started and stopped through the console, trading against
// the loopback simulator.
TEST_F(EngineRoutesTest, RealWorkerStartsAndStopsCooperatively) {
  executable_.reset();
  okxsim::Simulator simulator;
  simulator.start();
  ScopedEnv exe("HARBROOK_EXECUTABLE", harbrook::testing::harbrook_binary().string());
  ScopedEnv base("HARBROOK_OKX_BASE_URL", simulator.base_url());
  ScopedEnv feed("HARBROOK_ANALYSIS_URL", "http://127.0.0.1:1");
  put_symbol(kSymbol);
  save_demo_keys(root());
  write_file(root() / ".account.json", "{\"id\":\"default\"}\n");

  Answer started = call("POST", "/api/engine/start", Json{{"mode", "demo"}});
  ASSERT_EQ(started.status, 202) << started.body;
  ids_.push_back("default");
  auto running = [&] {
    Json telemetry = read_json(root() / "runtime" / "telemetry.json", Json::object());
    return telemetry.value("phase", Json()) == "running" && telemetry["symbols"].contains(kSymbol);
  };
  ASSERT_TRUE(eventually(running, std::chrono::seconds(60)))
      << read_file(root() / "runtime" / "worker-console.log");
  Json telemetry = read_json(root() / "runtime" / "telemetry.json");
  EXPECT_EQ(telemetry["pid"], started.body["pid"]);
  EXPECT_EQ(call("POST", "/api/engine/start", Json{{"mode", "demo"}}).status, 409);

  Answer stop = call("POST", "/api/engine/stop", Json{{"engine_id", telemetry["engine_id"]}, {"confirmation", "停止引擎"}});
  ASSERT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(stop.body["method"], "cooperative");
  EXPECT_EQ(last_detail("请求停止交易引擎")["method"], "cooperative");
  ASSERT_TRUE(eventually([&] { return !worker_running(root()); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_json(root() / "runtime" / "telemetry.json")["phase"], "stopped");
  EXPECT_TRUE(eventually([&] { return !app_->workers.alive("default"); }));
  Answer again = call("POST", "/api/engine/stop", Json{{"engine_id", telemetry["engine_id"]}, {"confirmation", "停止引擎"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["stopped"], true);
}

}  // namespace
}  // namespace harbrook::console::testing
