#include "launcher/self_test_command.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/snapshot.h"
#include "analysis/synchronizer.h"
#include "console/app.h"
#include "console/http/in_process_client.h"
#include "core/file_lock.h"
#include "core/json.h"
#include "core/log_files.h"
#include "core/random.h"
#include "core/version.h"
#include "engine/engine_context.h"
#include "exchange/credential_store.h"
#include "launcher/child_process.h"
#include "launcher/data_directory.h"
#include "launcher/initialize.h"

extern char** environ;

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirectoryPrefix = "harbrook-selftest-";
constexpr const char* kAdminName = "test-admin";
constexpr const char* kNoCredentialsError = "缺少对应环境的交易所凭据";
constexpr auto kWorkerLimit = std::chrono::seconds(90);
constexpr size_t kErrorTail = 1200;

// The first failed check: its name and what was found.
class CheckFailed : public std::runtime_error {
 public:
  CheckFailed(std::string check, const std::string& detail)
      : std::runtime_error(detail), check_(std::move(check)) {}
  const std::string& check() const { return check_; }

 private:
  std::string check_;
};

void require(bool ok, const char* check, const std::string& detail) {
  if (!ok) throw CheckFailed(check, detail);
}

// A fresh private directory under the system's temporary directory.
fs::path make_temporary_directory() {
  std::string pattern = (fs::temp_directory_path() / kDirectoryPrefix).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot create a temporary directory: " + std::string(std::strerror(errno)));
  }
  return fs::path(pattern);
}

// Legacy exchange credentials of the machine must not reach the checks or the
// worker child, which inherits this environment.
void remove_okx_variables() {
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.rfind("OKX_", 0) == 0) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void write_account_files(const fs::path& dir) {
  write_text(dir / "orvo.json", R"({"symbol_delay":0.5,"symbols":{}})");
  write_text(dir / ".account.json", R"({"id":"default"})");
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string tail(const std::string& text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

Json body_json(const console::Response& response) {
  Json parsed = Json::parse(response.body, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

void check_console(const fs::path& dir, const std::string& password) {
  std::shared_ptr<console::App> app = console::create_app(dir, console::ConsoleKind::kAdmin);
  console::InProcessClient client(*app);

  const int index = client.get("/").status;
  const int script = client.get("/static/app.js").status;
  require(index == 200 && script == 200, "assets",
          "/ answered " + std::to_string(index) + ", /static/app.js answered " + std::to_string(script));

  const int anonymous = client.get("/api/session").status;
  require(anonymous == 401, "dashboard_login", "/api/session answered " + std::to_string(anonymous) + " before login");
  const int login = client.login(kAdminName, password).status;
  require(login == 200, "dashboard_login", "login answered " + std::to_string(login));
  const console::Response dashboard = client.get("/api/dashboard");
  const Json board = body_json(dashboard);
  require(dashboard.status == 200 && board.is_object(), "dashboard_login",
          "/api/dashboard answered " + std::to_string(dashboard.status));
  require(board.value("version", Json()) == Json(kReleaseId), "dashboard_login",
          "/api/dashboard reports version " + board.value("version", Json()).dump());
  const Json running = board.contains("engine") && board["engine"].is_object() ? board["engine"].value("running", Json())
                                                                               : Json();
  require(running == Json(false), "dashboard_login", "/api/dashboard reports engine.running " + running.dump());

  require(analysis::kSyncInterval == 1800, "ai_midpoint", "the analysis synchronisation interval is not 1800 s");
  const std::string below = analysis::midpoint_direction(1.05, Json(1.10575));
  const std::string above = analysis::midpoint_direction(1.15, Json(1.10575));
  require(below == "long" && above == "short", "ai_midpoint",
          "directions around the midpoint are " + below + " and " + above);

  const console::Response session = client.get("/api/session");
  const Json state = body_json(session);
  const Json rollover = state.contains("symbol_defaults") && state["symbol_defaults"].is_object()
                            ? state["symbol_defaults"].value("rollover_on_tp", Json())
                            : Json();
  require(session.status == 200 && rollover == Json(true), "symbol_defaults",
          "/api/session answered " + std::to_string(session.status) + " with rollover_on_tp " + rollover.dump());
}

void check_credential_encryption(const fs::path& dir) {
  const fs::path crypto = dir / "crypto-only";
  create_private_directories(crypto);
  const std::string secret = random_token(24);  // 32 URL-safe characters
  Json request = {{"revision", "initial"},
                  {"region", "global"},
                  {"api_key", "selftest-api-key"},
                  {"secret_key", secret},
                  {"passphrase", "selftest-passphrase"}};
  save_credentials(crypto, "demo", request);
  require(get_credentials(crypto, "demo").secret_key == secret, "credential_encryption",
          "the secret key read back differs from the one saved");
  const std::string stored = read_text(crypto / "runtime" / "credentials.json");
  require(!stored.empty() && stored.find(secret) == std::string::npos, "credential_encryption",
          stored.empty() ? "runtime/credentials.json is empty" : "the secret key is stored in the clear");
}

void check_worker(const fs::path& dir, const fs::path& executable) {
  ChildResult child;
  try {
    child = run_child({executable.string(), "--worker", "--mode", "demo"}, dir, kWorkerLimit);
  } catch (const std::exception& e) {
    throw CheckFailed("worker_dispatch", e.what());
  }
  require(!child.timed_out, "worker_dispatch", "the worker did not end within 90 seconds");
  require(child.status == 0, "worker_dispatch",
          "the worker exited with status " + std::to_string(child.status) + ": " + tail(child.err, kErrorTail));

  const Json telemetry = Json::parse(read_text(dir / "runtime" / "telemetry.json"), nullptr, false);
  const Json phase = telemetry.is_object() ? telemetry.value("phase", Json()) : Json();
  const Json error = telemetry.is_object() ? telemetry.value("error", Json()) : Json();
  require(phase == Json("failed") && error == Json(kNoCredentialsError), "no_credentials_guard",
          "the worker ended in phase " + phase.dump() + " with error " + error.dump());
  require(!worker_running(dir), "no_credentials_guard", "a worker still runs in the temporary directory");
}

// Every check, in order, on the throw-away directory `dir`.
void run_checks(const fs::path& dir, const fs::path& executable) {
  export_data_dir(dir);
  remove_okx_variables();
  write_account_files(dir);

  // What the checks rely on must come up on an empty account without credentials.
  std::unique_ptr<analysis::Synchronizer> synchronizer;
  try {
    load_engine_context(dir);
    synchronizer = std::make_unique<analysis::Synchronizer>(dir, [dir] { return std::vector<fs::path>{dir}; });
  } catch (const std::exception& e) {
    throw CheckFailed("initialisation", e.what());
  }

  const std::string password = random_token(24);  // 32 URL-safe characters
  initialize(dir, kAdminName, password);
  write_account_files(dir);

  const Credentials none = get_credentials(dir, "live");
  require(none == Credentials{}, "test_data", "the temporary directory has credentials");
  require(!worker_running(dir), "test_data", "a worker runs in the temporary directory");

  check_console(dir, password);
  check_credential_encryption(dir);
  check_worker(dir, executable);
}

std::string report_line() {
  std::string line = "{";
  auto item = [&line](const char* key, const Json& value) {
    if (line.size() > 1) line += ", ";
    line += Json(key).dump() + ": " + value.dump();
  };
  item("version", kReleaseId);
  for (const char* check : {"dashboard_login", "assets", "credential_encryption", "ai_midpoint", "worker_dispatch",
                            "no_credentials_guard"}) {
    item(check, "passed");
  }
  item("engine_running", false);
  item("test_data", "temporary");
  return line + "}";
}

}  // namespace

int run_self_test(const fs::path& executable) {
  fs::path dir;
  try {
    dir = make_temporary_directory();
  } catch (const std::exception& e) {
    std::cerr << "Harbrook self-test failed: test_data: " << e.what() << std::endl;
    return 1;
  }

  std::string failure;
  try {
    run_checks(dir, executable);
  } catch (const CheckFailed& e) {
    failure = e.check() + ": " + e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }

  // The databases were closed with the console; the log files the engine
  // set-up opened are closed here so that the directory can go.
  close_log_files(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failure.empty() && (ec || fs::exists(dir))) {
    failure = "test_data: cannot remove " + dir.string() + (ec ? ": " + ec.message() : "");
  }

  if (!failure.empty()) {
    std::cerr << "Harbrook self-test failed: " << failure << std::endl;
    return 1;
  }
  std::cout << report_line() << std::endl;
  return 0;
}

}  // namespace harbrook::launcher
