#pragma once
// Scenarios of the real worker process (`Harbrook --worker --mode demo`)
// against the in-process simulator: plain linear test contracts (face value 1,
// lot 1, minimum 1, tick 0.01), a price path that moves one point per decision
// pass (stepped by the pass's 3m candle read), short pauses, and helpers to
// read back the orders the simulator received and the state file.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/json.h"
#include "engine/engine_fixture.h"
#include "exchange/credential_store.h"
#include "simulator/simulator.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace harbrook::testing {

inline constexpr const char* kScenarioContract = "TST-USDT-SWAP";

class WorkerScenarioTest : public ::testing::Test {
 protected:
  TempDir dir;
  okxsim::Simulator sim;
  Json document = Json{{"symbol_delay", 0.1}, {"symbols", Json::object()}};
  std::unique_ptr<Child> worker;

  void SetUp() override {
    add_contract(kScenarioContract, 100);
    sim.start();
    write_file(dir / ".account.json", "{\"id\":\"default\"}\n");
    Json request = Json::object();
    request["revision"] = "initial";
    request["api_key"] = okxsim::kDemoApiKey;
    request["secret_key"] = okxsim::kDemoSecretKey;
    request["passphrase"] = okxsim::kDemoPassphrase;
    save_credentials(dir.path(), "demo", request);
  }

  void TearDown() override {
    if (worker) {
      worker->signal(SIGINT);
      worker->wait(std::chrono::seconds(10));
    }
  }

  void add_contract(const std::string& inst_id, double price) {
    sim.set_instrument(Json{{"instId", inst_id}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"},
                            {"ctMult", "1"}, {"ctValCcy", inst_id.substr(0, inst_id.find('-'))}, {"lotSz", "1"},
                            {"minSz", "1"}, {"tickSz", "0.01"}, {"state", "live"}, {"settleCcy", "USDT"},
                            {"lever", "100"}});
    sim.set_price(inst_id, price);
  }

  // Multipliers 1, 3, 9; intervals 0.0033, 0.0033, 0.01; zy 0.003; tp_ratio
  // 0.0033; two price decimals; no position limit, no stop prices; the range
  // never switches unless the overrides say so.
  static Json config_with(const Json& overrides = Json::object()) {
    Json config = sample_config();
    config["sz"] = 1;
    config["cwsx"] = 0;
    config["kdjgd"] = 1;
    config["kdjgu"] = 99999;
    config["zy"] = 0.003;
    config["sjjg"] = 3800;
    config["martingale"] = Json{{"n", 3}, {"k", 3}, {"start", 1}, {"intervals", {0.0033, 0.0033, 0.01}}, {"tp_ratio", 0.0033}};
    for (auto& [key, value] : overrides.items()) config[key] = value;
    return config;
  }

  void start_worker() {
    atomic_json(dir / "orvo.json", document);
    ProcessOptions o;
    o.cwd = dir.path();
    o.env["ORVO_ACCOUNT_ROOT"] = dir.path().string();
    o.env["HARBROOK_APP_DATA_DIR"] = dir.path().string();
    o.env["HARBROOK_OKX_BASE_URL"] = sim.base_url();
    o.env["HARBROOK_ANALYSIS_URL"] = "http://127.0.0.1:1";
    o.env["HARBROOK_WORKER_LOOP_PAUSE"] = "0.05";
    o.env["ORVO_ACCOUNT_ID"] = std::nullopt;
    o.env["OKX_FLAG"] = std::nullopt;
    o.env["ORVO_STATE_FILE"] = std::nullopt;
    o.timeout = std::chrono::seconds(120);
    worker = std::make_unique<Child>(
        std::vector<std::string>{harbrook_binary().string(), "--worker", "--mode", "demo"}, o);
  }

  // Queues risk-lock release commands as the console does; the worker holds
  // the lock briefly at the top of every loop, so a busy lock is tried again.
  void queue_commands(const Json& commands) {
    ASSERT_TRUE(eventually([&] {
      try {
        LockScope lock(dir / "runtime" / "commands.lock");
        atomic_json(dir / "runtime" / "commands.json", commands);
        return true;
      } catch (const BusyError&) {
        return false;
      }
    }));
  }

  Json telemetry() const { return read_json(dir / "runtime" / "telemetry.json", Json::object()); }
  Json record(const std::string& inst_id = kScenarioContract) const {
    return read_json(dir / "orvo_state_demo.json", Json::object())["symbol_states"][inst_id];
  }

  // The orders the simulator received, oldest first, each as
  // "<instId> <side> <posSide> <ordType> <sz>[ @<px>]".
  std::vector<std::string> orders() {
    std::vector<std::string> out;
    for (const auto& request : sim.requests("place_order")) {
      const Json body = Json::parse(request.body);
      std::string line = body.value("instId", "") + " " + body.value("side", "") + " " + body.value("posSide", "") +
                         " " + body.value("ordType", "") + " " + body.value("sz", "");
      if (body.contains("px")) line += " @" + body.value("px", "");
      out.push_back(line);
    }
    return out;
  }

  // Polls until `done` holds (true) or the limit passes or the worker has
  // ended (false).
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      try {
        if (done()) return true;
        const std::string phase = telemetry().value("phase", "");
        if (phase == "failed" || phase == "stopped") return false;
      } catch (const std::exception&) {
        // A document being replaced is read again on the next poll.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits until the worker has read candles of the contract `passes` more times
  // (each decision pass that reaches its price reads 3m once).
  bool passes(int count, const std::string& inst_id = kScenarioContract) {
    const int before = candle_reads(inst_id);
    return eventually([&] { return candle_reads(inst_id) >= before + count; });
  }
  int candle_reads(const std::string& inst_id = kScenarioContract) {
    int reads = 0;
    for (const auto& request : sim.requests("candlesticks")) {
      if (request.query.find("bar=3m") != std::string::npos &&
          request.query.find("instId=" + inst_id) != std::string::npos) {
        ++reads;
      }
    }
    return reads;
  }
};

}  // namespace harbrook::testing
