/*
 * Gives each test a running simulator and a prepared account root, then lets it watch a worker
 * from outside through the files in that root. SetUp starts the simulator before filling the root
 * and writing a configuration; options() and argv() supply what a test needs to launch the
 * process, which nothing here starts. The waiting helpers poll the telemetry.
 */
#include "faults/worker_fixture.h"

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "engine/engine_fixture.h"
#include "testing/eventually.h"
#include "testing/worker/worker_root.h"

namespace harbrook::testing {

namespace fs = std::filesystem;

void WorkerFixture::SetUp() {
  sim.start();
  prepare_account_root(dir.path());
  save_demo_credentials(dir.path());
  write_config(config_with({okxsim::kSeedSwap}));
}

Json WorkerFixture::config_with(const std::vector<std::string>& symbols) const {
  Json config = Json::object();
  config["symbol_delay"] = 0.1;
  config["symbols"] = Json::object();
  for (const auto& symbol : symbols) config["symbols"][symbol] = sample_config();
  return config;
}

void WorkerFixture::write_config(const Json& document) const { atomic_json(dir / "orvo.json", document); }

ProcessOptions WorkerFixture::options() const { return worker_options(dir.path(), sim.base_url()); }

std::vector<std::string> WorkerFixture::argv() const { return worker_argv(); }

Json WorkerFixture::telemetry() const { return read_telemetry(dir.path()); }

std::string WorkerFixture::error_log() const {
  const fs::path path = dir / "logs" / "error.log";
  return fs::exists(path) ? read_file(path) : "";
}

bool WorkerFixture::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return harbrook::testing::eventually(done, limit);
}

bool WorkerFixture::phase_is(const std::string& phase) const {
  // Telemetry without a phase reads as "", so the wait simply goes on.
  return eventually([&] { return telemetry().value("phase", "") == phase; });
}

bool WorkerFixture::heartbeat_advances() const {
  // Read once, outside the polling, so an exception here reaches the caller. A missing heartbeat
  // counts as 0.0, and the first positive one is then an advance.
  const double before = telemetry().value("heartbeat", 0.0);
  return eventually([&] { return telemetry().value("heartbeat", 0.0) > before; });
}

std::vector<std::string> WorkerFixture::leftover_temporaries() const {
  std::vector<std::string> found;
  for (const fs::path& where : {dir.path(), dir / "runtime"}) {
    // Iterating a directory that does not exist would throw, and runtime/ may be absent.
    if (!fs::is_directory(where)) continue;
    for (const auto& entry : fs::directory_iterator(where)) {
      if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

}  // namespace harbrook::testing
