#include "faults/worker_fixture.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "core/documents.h"
#include "engine/engine_fixture.h"
#include "exchange/credential_store.h"

namespace harbrook::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WorkerFixture::SetUp() {
  sim.start();
  write_file(dir / ".account.json", "{\"id\":\"default\"}\n");
  Json request = Json::object();
  request["revision"] = "initial";
  request["api_key"] = okxsim::kDemoApiKey;
  request["secret_key"] = okxsim::kDemoSecretKey;
  request["passphrase"] = okxsim::kDemoPassphrase;
  save_credentials(dir.path(), "demo", request);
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

ProcessOptions WorkerFixture::options() const {
  ProcessOptions o;
  o.cwd = dir.path();
  o.env["ORVO_ACCOUNT_ROOT"] = dir.path().string();
  o.env["HARBROOK_APP_DATA_DIR"] = dir.path().string();
  o.env["HARBROOK_OKX_BASE_URL"] = sim.base_url();
  o.env["ORVO_ACCOUNT_ID"] = std::nullopt;
  o.env["OKX_FLAG"] = std::nullopt;
  o.env["ORVO_STATE_FILE"] = std::nullopt;
  o.timeout = 60s;
  return o;
}

std::vector<std::string> WorkerFixture::argv() const {
  return {harbrook_binary().string(), "--worker", "--mode", "demo"};
}

Json WorkerFixture::telemetry() const { return read_json(runtime("telemetry.json"), Json::object()); }

std::string WorkerFixture::error_log() const {
  const fs::path path = dir / "logs" / "error.log";
  return fs::exists(path) ? read_file(path) : "";
}

bool WorkerFixture::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool WorkerFixture::phase_is(const std::string& phase) const {
  return eventually([&] { return telemetry().value("phase", "") == phase; });
}

bool WorkerFixture::heartbeat_advances() const {
  const double before = telemetry().value("heartbeat", 0.0);
  return eventually([&] { return telemetry().value("heartbeat", 0.0) > before; });
}

std::vector<std::string> WorkerFixture::leftover_temporaries() const {
  std::vector<std::string> found;
  for (const fs::path& where : {dir.path(), dir / "runtime"}) {
    if (!fs::is_directory(where)) continue;
    for (const auto& entry : fs::directory_iterator(where)) {
      if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

}  // namespace harbrook::testing
