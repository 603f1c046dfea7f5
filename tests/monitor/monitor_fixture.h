#pragma once
// An account root with demo credentials of the loopback simulator, and
// monitors over it whose clock, pauses and clients the test controls: the
// clock stands still until the test moves it, pauses are only counted, and the
// clients talk to the simulator. No clock thread runs; tests call tick().

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "monitor/monitor.h"
#include "simulator/simulator.h"
#include "testing/temp_dir.h"

namespace harbrook::monitor::testing {

// Seconds since the epoch, now.
double wall_seconds();

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An account root (marked as managed) with the simulator's demo credentials.
  std::filesystem::path make_root(const std::string& name);
  void save_demo_credentials(const std::filesystem::path& root, const std::string& api_key,
                             const std::string& secret_key, const std::string& passphrase);

  MonitorOptions options();
  std::unique_ptr<Monitor> make_monitor();
  // One collection of the root's demo scope, waited for.
  void collect(Monitor& monitor, const std::filesystem::path& root);

  // The stored snapshot of the root's demo scope with its current credentials.
  Json stored(const std::filesystem::path& root);
  Json stored_section(const std::filesystem::path& root, const std::string& name);
  std::filesystem::path location(const std::filesystem::path& root);

  okxsim::Simulator sim_;
  harbrook::testing::TempDir dir_;
  std::filesystem::path root_;
  std::atomic<double> now_{0};
  std::atomic<int> pauses_{0};
  std::chrono::milliseconds client_timeout_{10000};
  std::unique_ptr<Monitor> monitor_;
};

// The monitor's own cut-off for the test's clock, in milliseconds.
int64_t cutoff_ms(double now);

}  // namespace harbrook::monitor::testing
