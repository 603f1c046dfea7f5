#include "testing/worker/worker_root.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "exchange/credential_store.h"
#include "simulator/simulator.h"
#include "testing/temp_dir.h"

namespace harbrook::testing {

void prepare_account_root(const std::filesystem::path& root) {
  write_file(root / ".account.json", "{\"id\":\"default\"}\n");
}

void save_demo_credentials(const std::filesystem::path& root) {
  Json request = Json::object();
  request["revision"] = "initial";
  request["api_key"] = okxsim::kDemoApiKey;
  request["secret_key"] = okxsim::kDemoSecretKey;
  request["passphrase"] = okxsim::kDemoPassphrase;
  save_credentials(root, "demo", request);
}

std::vector<std::string> worker_argv() { return {harbrook_binary().string(), "--worker", "--mode", "demo"}; }

std::vector<std::string> quick_worker_argv() {
  std::vector<std::string> argv = worker_argv();
  argv.insert(argv.end(), {"--loop-pause", "0.05"});
  return argv;
}

ProcessOptions worker_options(const std::filesystem::path& root, const std::string& okx_base_url,
                              std::chrono::milliseconds timeout) {
  ProcessOptions o;
  o.cwd = root;
  o.env["ORVO_ACCOUNT_ROOT"] = root.string();
  o.env["HARBROOK_APP_DATA_DIR"] = root.string();
  o.env["HARBROOK_OKX_BASE_URL"] = okx_base_url;
  o.env["ORVO_ACCOUNT_ID"] = std::nullopt;
  o.env["OKX_FLAG"] = std::nullopt;
  o.env["ORVO_STATE_FILE"] = std::nullopt;
  o.timeout = timeout;
  return o;
}

void quicken_worker_loop(ProcessOptions& options) {
  options.env["HARBROOK_ANALYSIS_URL"] = "http://127.0.0.1:1";
}

Json read_telemetry(const std::filesystem::path& root) {
  return read_json(root / "runtime" / "telemetry.json", Json::object());
}

bool try_queue_commands(const std::filesystem::path& root, const Json& commands) {
  try {
    LockScope lock(root / "runtime" / "commands.lock");
    atomic_json(root / "runtime" / "commands.json", commands);
    return true;
  } catch (const BusyError&) {
    return false;
  }
}

std::filesystem::path demo_state_path(const std::filesystem::path& root) { return root / "orvo_state_demo.json"; }

Json linear_test_contract(const std::string& inst_id) {
  return Json{{"instId", inst_id}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"},
              {"ctMult", "1"}, {"ctValCcy", inst_id.substr(0, inst_id.find('-'))}, {"lotSz", "1"},
              {"minSz", "1"}, {"tickSz", "0.01"}, {"state", "live"}, {"settleCcy", "USDT"},
              {"lever", "100"}};
}

std::string field_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

double field_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string() && !value.get<std::string>().empty()) return std::stod(value.get<std::string>());
  return 0;
}

std::map<std::string, double> open_sizes(const Json& positions, const std::string& inst_id) {
  std::map<std::string, double> sizes{{"long", 0}, {"short", 0}};
  for (const auto& position : positions) {
    if (field_text(position["instId"]) != inst_id) continue;
    sizes[field_text(position["posSide"])] += std::fabs(field_number(position["pos"]));
  }
  return sizes;
}

std::string order_line(const Json& body) {
  const auto field = [&](const char* name) { return field_text(body.value(name, Json())); };
  std::string line = field("side") + " " + field("posSide") + " " + field("ordType") + " " + field("sz");
  if (body.contains("px")) line += " @" + field("px");
  return line;
}

}  // namespace harbrook::testing
