#pragma once
// Test support for the fault suites: an account root with demo credentials and
// a one-contract orvo.json, the loopback simulator, and the real worker process
// (`Harbrook --worker --mode demo`) started in that root.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "simulator/simulator.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace harbrook::testing {

class WorkerFixture : public ::testing::Test {
 protected:
  TempDir dir;
  okxsim::Simulator sim;

  void SetUp() override;

  // orvo.json holding `symbols` (contract -> configuration) with symbol_delay 0.1.
  Json config_with(const std::vector<std::string>& symbols) const;
  void write_config(const Json& document) const;

  ProcessOptions options() const;
  std::vector<std::string> argv() const;

  std::filesystem::path state_path() const { return dir / "orvo_state_demo.json"; }
  std::filesystem::path runtime(const std::string& name) const { return dir / "runtime" / name; }
  Json telemetry() const;
  std::string error_log() const;

  // Polls until `done` holds (true) or the limit passes (false); exceptions of
  // `done` (a document being replaced) count as not yet.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool phase_is(const std::string& phase) const;
  // Waits for the heartbeat to advance past its present value.
  bool heartbeat_advances() const;
  // Names of files in the root and runtime/ that end in ".tmp".
  std::vector<std::string> leftover_temporaries() const;
};

}  // namespace harbrook::testing
