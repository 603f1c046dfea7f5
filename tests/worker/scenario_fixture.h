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
#include "simulator/simulator.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/worker/layered_config.h"
#include "testing/worker/worker_root.h"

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
    prepare_account_root(dir.path());
    save_demo_credentials(dir.path());
  }

  void TearDown() override {
    if (worker) {
      worker->signal(SIGINT);
      worker->wait(std::chrono::seconds(10));
    }
  }

  void add_contract(const std::string& inst_id, double price) {
    sim.set_instrument(linear_test_contract(inst_id));
    sim.set_price(inst_id, price);
  }

  // Multipliers 1, 3, 9; intervals 0.0033, 0.0033, 0.01; zy 0.003; tp_ratio
  // 0.0033; two price decimals; no position limit, no stop prices; the range
  // never switches unless the overrides say so.
  static Json config_with(const Json& overrides = Json::object()) { return layered_test_config(overrides); }

  void start_worker() {
    atomic_json(dir / "orvo.json", document);
    ProcessOptions o = worker_options(dir.path(), sim.base_url(), std::chrono::seconds(120));
    quicken_worker_loop(o);
    worker = std::make_unique<Child>(quick_worker_argv(), o);
  }

  // Queues risk-lock release commands as the console does; the worker holds
  // the lock briefly at the top of every loop, so a busy lock is tried again.
  void queue_commands(const Json& commands) {
    ASSERT_TRUE(eventually([&] { return try_queue_commands(dir.path(), commands); }));
  }

  Json telemetry() const { return read_telemetry(dir.path()); }
  Json record(const std::string& inst_id = kScenarioContract) const {
    return read_json(demo_state_path(dir.path()), Json::object())["symbol_states"][inst_id];
  }

  // The orders the simulator received, oldest first, each as
  // "<instId> <side> <posSide> <ordType> <sz>[ @<px>]".
  std::vector<std::string> orders() {
    std::vector<std::string> out;
    for (const auto& request : sim.requests("place_order")) {
      const Json body = Json::parse(request.body);
      out.push_back(body.value("instId", "") + " " + order_line(body));
    }
    return out;
  }

  // Polls until `done` holds (true) or the limit passes or the worker has
  // ended (false).
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return harbrook::testing::eventually(done, limit, std::chrono::milliseconds(50), [&] {
      const std::string phase = telemetry().value("phase", "");
      return phase == "failed" || phase == "stopped";
    });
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
