// The worker loop in process with fake exchange clients and a scripted
// per-contract step: failures stay on their own row, and a maintenance stop
// requested during a visit ends the worker at the next check point.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/log_files.h"
#include "engine/engine_context.h"
#include "engine/engine_fixture.h"
#include "exchange/credential_store.h"
#include "fake_exchange.h"
#include "console_commands.h"
#include "testing/temp_dir.h"
#include "worker/maintenance_stop.h"
#include "worker/repeated_errors.h"
#include "worker/worker.h"

namespace harbrook::worker {
namespace {

using harbrook::testing::FakeExchange;

// An account root with two contracts and demo credentials, and a worker run
// over fake exchange clients whose per-contract step the test scripts.
class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harbrook::testing::write_file(dir / ".account.json", "{\"id\":\"default\"}\n");
    Json config = Json::object();
    config["symbol_delay"] = 0.1;
    config["symbols"]["BTC-USDT-SWAP"] = harbrook::testing::sample_config();
    config["symbols"]["ETH-USDT-SWAP"] = harbrook::testing::sample_config();
    atomic_json(dir / "orvo.json", config);
    save_credentials(dir.path(), "demo",
                     Json{{"revision", "initial"}, {"api_key", "k"}, {"secret_key", "s"}, {"passphrase", "p"}});

    account->answers["account_config"] =
        FakeExchange::ok(parse_json(R"([{"uid": "42", "posMode": "long_short_mode"}])"));
    account->answers["trading_balance"] = FakeExchange::ok(parse_json(R"([{"totalEq": "10"}])"));
    public_client->answers["instruments"] = FakeExchange::ok(parse_json(R"([{"instId": "BTC-USDT-SWAP"}])"));

    options.account_root = dir.path();
    options.mode = "demo";
    options.loop_pause_seconds = 0.1;
    options.bind_identity = [this](const std::string& id, const std::string& mode, const Json& uid) {
      bound = Json{id, mode, uid};
    };
    options.make_clients = [this](const EngineContext&) { return ExchangeClients{trade, market, account}; };
    options.make_public_client = [this](const EngineContext&) { return public_client; };
  }

  harbrook::testing::TempDir dir;
  std::shared_ptr<FakeExchange> account = std::make_shared<FakeExchange>();
  std::shared_ptr<FakeExchange> trade = std::make_shared<FakeExchange>();
  std::shared_ptr<FakeExchange> market = std::make_shared<FakeExchange>();
  std::shared_ptr<FakeExchange> public_client = std::make_shared<FakeExchange>();
  WorkerOptions options;
  Json bound;
};

TEST_F(WorkerLoopTest, FailuresStayOnTheirRowAndStopEndsTheRun) {
  int visits = 0;
  size_t instruments_seen = 0;
  options.process_symbol = [&](const std::shared_ptr<SymbolTrader>& trader, Json& instruments, ExchangeApi&,
                               ReadyMap& ready) {
    ++visits;
    instruments_seen = instruments.size();
    if (trader->symbol == "BTC-USDT-SWAP") throw std::runtime_error("BTC-USDT-SWAP 合约已到期");
    ready[trader->symbol] = trader;
    // Asked to stop while the last contract of the loop is being visited.
    const Json t = read_json(dir / "runtime" / "telemetry.json");
    Json request = Json{{"engine_id", t["engine_id"]}, {"pid", t["pid"]}, {"status", "requested"},
                        {"method", "cooperative"}};
    request["at"] = epoch_seconds();
    request["expires"] = epoch_seconds() + 300;
    atomic_json(dir / "runtime" / "stop-request.json", request);
  };

  EXPECT_EQ(run_worker(options), 0);
  close_log_files(dir / "logs");

  EXPECT_EQ(bound, parse_json(R"(["default", "demo", "42"])"));
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(instruments_seen, 1u);
  const Json t = read_json(dir / "runtime" / "telemetry.json");
  EXPECT_EQ(t["phase"], "stopped");
  EXPECT_EQ(t["error"], "已按维护请求停止；交易所已有仓位及挂单保留，策略管理已暂停");
  EXPECT_EQ(t["symbols"]["BTC-USDT-SWAP"]["error"], "BTC-USDT-SWAP 合约已到期");
  EXPECT_EQ(t["symbols"]["BTC-USDT-SWAP"]["startup_blocked"], true);
  EXPECT_EQ(t["symbols"]["ETH-USDT-SWAP"]["error"], "");
  EXPECT_EQ(t["symbols"]["ETH-USDT-SWAP"]["startup_blocked"], false);
  EXPECT_EQ(t["account"]["totalEq"], "10");
  EXPECT_TRUE(t.contains("cycle_seconds"));
  EXPECT_EQ(trade->calls["place_order"] + trade->calls["cancel_order"], 0);
  EXPECT_NE(harbrook::testing::read_file(dir / "logs" / "error.log").find("BTC-USDT-SWAP 本轮处理失败"),
            std::string::npos);
  EXPECT_FALSE(worker_running(dir.path()));
}

// A release the console queues while another contract is being visited
// applies before the locked contract's own visit, not only at the top of the
// next loop (a loop of many contracts can take minutes).
TEST_F(WorkerLoopTest, ReleaseQueuedDuringALoopAppliesBeforeTheContractsVisit) {
  std::map<std::string, int> visits;
  Json locked_at_visit = Json::array();
  options.process_symbol = [&](const std::shared_ptr<SymbolTrader>& trader, Json&, ExchangeApi&, ReadyMap& ready) {
    ready[trader->symbol] = trader;
    const int visit = ++visits[trader->symbol];
    const Json t = read_json(dir / "runtime" / "telemetry.json");
    if (trader->symbol == "ETH-USDT-SWAP") {
      locked_at_visit.push_back(trader->stop_trade_blocked);
      if (visit == 1) {
        // A stop loss locked it.
        trader->stop_trade_blocked = trader->stop_block_long = true;
        trader->_save_strategy_state();
      } else {
        Json request = Json{{"engine_id", t["engine_id"]}, {"pid", t["pid"]}, {"status", "requested"},
                            {"method", "cooperative"}};
        request["at"] = epoch_seconds();
        request["expires"] = epoch_seconds() + 300;
        atomic_json(dir / "runtime" / "stop-request.json", request);
      }
    } else if (visit == 2) {
      // The operator releases it, as the console queues it, during this visit.
      Json queue = harbrook::testing::console_commands();
      queue.erase(1);
      queue[0]["symbol"] = "ETH-USDT-SWAP";
      queue[0]["engine_id"] = t["engine_id"];
      queue[0]["at"] = epoch_seconds();
      LockScope lock(dir / "runtime" / "commands.lock");
      atomic_json(dir / "runtime" / "commands.json", queue);
    }
  };

  EXPECT_EQ(run_worker(options), 0);
  close_log_files(dir / "logs");

  EXPECT_EQ(read_json(dir / "runtime" / "telemetry.json")["phase"], "stopped");
  EXPECT_EQ(locked_at_visit, parse_json("[false, false]"));
  EXPECT_EQ(read_json(dir / "runtime" / "commands.json"), Json::array());
  EXPECT_NE(harbrook::testing::read_file(dir / "logs" / "orvo.log").find("ETH-USDT-SWAP 操作者已明确解除风控锁"),
            std::string::npos);
}

// An exchange whose start-up reads answer from a script, one entry per call,
// before the fake's own answers; an entry of null stands for a lost answer.
class FlakyStartExchange : public FakeExchange {
 public:
  std::vector<Json> account_config_script;
  std::vector<Json> instruments_script;
  std::function<void()> on_call;
  int account_reads = 0;
  Json account_config(const Json& p) override {
    ++account_reads;
    return next(account_config_script, [&] { return FakeExchange::account_config(p); });
  }
  Json instruments(const Json& p) override { return next(instruments_script, [&] { return FakeExchange::instruments(p); }); }

 private:
  Json next(std::vector<Json>& script, const std::function<Json()>& otherwise) {
    if (on_call) on_call();
    if (script.empty()) return otherwise();
    const Json entry = script.front();
    script.erase(script.begin());
    if (entry.is_null()) throw ExchangeError(ExchangeError::Kind::kTimeout, "OKX 请求超时（GET /api/v5/account/config）");
    return entry;
  }
};

// Start-up reads that fail in passing are tried again after a pause, with the
// telemetry saying what it waits for; a refusal that does not pass, or
// failures that outlast the pauses, end the start.
TEST_F(WorkerLoopTest, StartUpReadsRideOutPassingFailures) {
  const Json rate_limited = parse_json(R"({"code": "50011", "msg": "Too Many Requests", "data": []})");
  const Json bad_key = parse_json(R"({"code": "50111", "msg": "Invalid OK-ACCESS-KEY", "data": []})");
  const Json malformed = parse_json(R"({"code": "0", "msg": "", "data": [7]})");
  const std::string limited_text = "读取账户模式失败，OKX code=50011，请核对对应环境的 API 权限及网络";
  const struct {
    const char* name;
    std::vector<Json> account_config;
    std::vector<Json> instruments;
    const char* phase;
    std::string error;  // at the end (failed) or while waiting first (running)
    int account_reads;
  } cases[] = {
      {"rate limit, then a lost answer, then malformed instruments", {rate_limited, Json()}, {malformed}, "running",
       limited_text + "；0.01 秒后第 1 次重试（最多 2 次），仍失败则停止启动", 3},
      {"a refused key fails at once", {bad_key}, {}, "failed",
       "读取账户模式失败，OKX code=50111，请核对对应环境的 API 权限及网络", 1},
      {"failures outlasting the pauses", {rate_limited, rate_limited, rate_limited}, {}, "failed", limited_text, 3},
  };
  for (const auto& c : cases) {
    harbrook::testing::TempDir fresh;
    std::filesystem::copy(dir.path(), fresh.path(), std::filesystem::copy_options::recursive);
    auto flaky = std::make_shared<FlakyStartExchange>();
    flaky->answers = account->answers;
    flaky->account_config_script = c.account_config;
    auto flaky_public = std::make_shared<FlakyStartExchange>();
    flaky_public->answers = public_client->answers;
    flaky_public->instruments_script = c.instruments;
    std::string first_wait;
    flaky->on_call = [&] {
      const Json t = read_json(fresh / "runtime" / "telemetry.json");
      if (first_wait.empty() && t.value("error", "") != "") {
        EXPECT_EQ(t["phase"], "starting") << c.name;
        first_wait = t["error"];
      }
    };
    WorkerOptions o = options;
    o.account_root = fresh.path();
    o.startup_retry_seconds = {0.01, 0.01};
    o.make_clients = [&](const EngineContext&) { return ExchangeClients{trade, market, flaky}; };
    o.make_public_client = [&](const EngineContext&) { return flaky_public; };
    int visits = 0;
    o.process_symbol = [&](const std::shared_ptr<SymbolTrader>&, Json&, ExchangeApi&, ReadyMap&) {
      if (++visits > 1) return;
      // Trading: asked to stop.
      const Json t = read_json(fresh / "runtime" / "telemetry.json");
      Json request = Json{{"engine_id", t["engine_id"]}, {"pid", t["pid"]}, {"status", "requested"},
                          {"method", "cooperative"}};
      request["at"] = epoch_seconds();
      request["expires"] = epoch_seconds() + 300;
      atomic_json(fresh / "runtime" / "stop-request.json", request);
    };

    EXPECT_EQ(run_worker(o), 0) << c.name;
    close_log_files(fresh / "logs");
    const Json t = read_json(fresh / "runtime" / "telemetry.json");
    EXPECT_EQ(flaky->account_reads, c.account_reads) << c.name;
    if (std::string(c.phase) == "running") {
      EXPECT_EQ(visits, 1) << c.name;
      EXPECT_EQ(t["phase"], "stopped") << c.name;
      EXPECT_EQ(first_wait, c.error) << c.name;
      EXPECT_NE(harbrook::testing::read_file(fresh / "logs" / "orvo.log").find(c.error), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(visits, 0) << c.name;
      EXPECT_EQ(t["phase"], "failed") << c.name;
      EXPECT_EQ(t["error"], c.error) << c.name;
    }
  }
}

// A contract that fails the same way at every visit writes the error once; a
// changed error, or the same one after a visit without error, is written again.
TEST_F(WorkerLoopTest, RepeatedIdenticalErrorIsLoggedOnce) {
  const std::vector<std::string> errors = {"BTC-USDT-SWAP 存在未跟踪委托，请先对账",
                                           "BTC-USDT-SWAP 存在未跟踪委托，请先对账",
                                           "BTC-USDT-SWAP 存在未跟踪委托，请先对账",
                                           "BTC-USDT-SWAP 合约已到期",
                                           "",
                                           "BTC-USDT-SWAP 合约已到期"};
  size_t visit = 0;
  options.process_symbol = [&](const std::shared_ptr<SymbolTrader>& trader, Json&, ExchangeApi&, ReadyMap& ready) {
    if (trader->symbol != "BTC-USDT-SWAP") return;
    const std::string error = visit < errors.size() ? errors[visit] : "";
    if (++visit == errors.size()) {
      const Json t = read_json(dir / "runtime" / "telemetry.json");
      Json request = Json{{"engine_id", t["engine_id"]}, {"pid", t["pid"]}, {"status", "requested"},
                          {"method", "cooperative"}};
      request["at"] = epoch_seconds();
      request["expires"] = epoch_seconds() + 300;
      atomic_json(dir / "runtime" / "stop-request.json", request);
    }
    trader->last_error = "";
    if (!error.empty()) throw ConflictError(error);
    ready[trader->symbol] = trader;
  };

  EXPECT_EQ(run_worker(options), 0);
  close_log_files(dir / "logs");

  EXPECT_EQ(visit, errors.size());
  // Each failure line, with the error named on the detail line under it.
  std::vector<std::string> written;
  std::istringstream lines(harbrook::testing::read_file(dir / "logs" / "error.log"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("本轮处理失败") == std::string::npos) continue;
    std::string detail;
    std::getline(lines, detail);
    written.push_back(line.substr(line.find("]: ") + 3) + " / " + detail.substr(detail.find(": ") + 2));
  }
  EXPECT_EQ(written, (std::vector<std::string>{"BTC-USDT-SWAP 本轮处理失败 / BTC-USDT-SWAP 存在未跟踪委托，请先对账",
                                               "BTC-USDT-SWAP 本轮处理失败 / BTC-USDT-SWAP 合约已到期",
                                               "BTC-USDT-SWAP 本轮处理失败 / BTC-USDT-SWAP 合约已到期"}));
}

TEST(RepeatedErrors, SameTextWaitsOutThePeriodAndCountsWhatItLeftOut) {
  RepeatedErrors repeats(300);
  int left_out = -1;
  EXPECT_TRUE(repeats.due("A", "x", 1000, left_out));
  EXPECT_EQ(left_out, 0);
  EXPECT_FALSE(repeats.due("A", "x", 1010, left_out));
  EXPECT_FALSE(repeats.due("A", "x", 1299.9, left_out));
  EXPECT_TRUE(repeats.due("B", "x", 1299.9, left_out));  // contracts apart
  EXPECT_TRUE(repeats.due("A", "x", 1300, left_out));
  EXPECT_EQ(left_out, 2);
  EXPECT_FALSE(repeats.due("A", "x", 1301, left_out));
  EXPECT_TRUE(repeats.due("A", "y", 1302, left_out));
  EXPECT_EQ(left_out, 0);
  repeats.clear("A");
  EXPECT_TRUE(repeats.due("A", "y", 1303, left_out));
}

TEST_F(WorkerLoopTest, UnreadableStopRequestEndsTheRunAndNamesTheFile) {
  // Cut off in the middle of being edited by hand.
  const auto request = dir / "runtime" / "stop-request.json";
  harbrook::testing::write_file(request, "{\"engine_id\": \"");
  int visits = 0;
  options.process_symbol = [&](const std::shared_ptr<SymbolTrader>&, Json&, ExchangeApi&, ReadyMap&) { ++visits; };

  EXPECT_EQ(run_worker(options), 0);
  close_log_files(dir / "logs");

  EXPECT_EQ(visits, 0);
  const Json t = read_json(dir / "runtime" / "telemetry.json");
  EXPECT_EQ(t["phase"], "failed");
  const std::string error = t["error"];
  EXPECT_EQ(error.rfind(kUnreadableStopRequestWorker, 0), 0u) << error;
  EXPECT_EQ(harbrook::testing::read_file(request), "{\"engine_id\": \"");
  EXPECT_EQ(trade->calls["place_order"] + trade->calls["cancel_order"], 0);
  EXPECT_FALSE(worker_running(dir.path()));
}

}  // namespace
}  // namespace harbrook::worker
