#include "console/app.h"

#include "alerts/service.h"
#include "analysis/synchronizer.h"
#include "console/analysis_audit.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "console/console_app.h"
#include "console/env_file.h"
#include "console/routes/routes.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/log_files.h"
#include "core/roots.h"
#include "monitor/monitor.h"

namespace harbrook::console {
namespace {

// Every route group of the console, in installation order. Later groups add
// their install call here; the guard covers them without further work.
void install_routes(App& app, const AppOptions& options) {
  install_page_routes(app);
  install_auth_routes(app);
  monitor::MonitorOptions monitor_options = options.monitor;
  if (!monitor_options.report) {
    monitor_options.report = [path = app.service_log_path()](const std::string& message) {
      log_warning(service_log_at(path), message);
    };
  }
  install_monitor_routes(
      app, [&app](const RequestContext& context) { return app.account_root(context); },
      [&app] { return app.account_roots(); }, app.is_operator(), monitor_options);
  install_config_routes(app);
  install_credential_routes(app);
  install_lookup_routes(app);
  install_engine_routes(app);
  install_preflight_routes(app);
  install_status_routes(app);
  install_transfer_routes(app);
  install_template_routes(app);
  install_account_routes(app);
  if (app.is_operator()) install_operator_routes(app);
  install_alert_routes(app);
  if (!app.is_operator()) install_backtest_routes(app);
}

}  // namespace

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

App::App(std::filesystem::path data_dir, ConsoleKind kind, std::filesystem::path static_dir)
    : data_dir_(std::move(data_dir)),
      kind_(kind),
      static_dir_(std::move(static_dir)),
      store_(data_dir_ / "runtime" / "control.sqlite3"),
      clock_(wall_clock_now),
      allowed_hosts_(std::getenv(kAllowedHostsVariable) ? std::getenv(kAllowedHostsVariable) : "") {
  strategy_template_list = [] { return Json::array(); };
}

std::filesystem::path App::service_log_path() const {
  return data_dir_ / "logs" / (is_operator() ? "operations.log" : "console.log");
}

spdlog::logger& service_log_at(const std::filesystem::path& path) {
  // One logger per file: several consoles may live in one process (tests).
  // The logger registry keeps it for the life of the process.
  return *file_logger("console:" + path.string(), path);
}

spdlog::logger& App::service_log() const { return service_log_at(service_log_path()); }

const char* App::session_cookie_name() const { return is_operator() ? "orvo_ops_session" : "orvo_session"; }

std::string App::session_digest(std::string_view cookie_value) const {
  if (is_operator()) return sha256_hex("operator:" + std::string(cookie_value));
  return sha256_hex(cookie_value);
}

std::filesystem::path App::resolve_root(const std::string& account_id) const {
  if (account_id == "default") return data_dir_;
  static const std::regex kAccountId("[0-9a-f]{32}");
  if (!std::regex_match(account_id, kAccountId)) throw ValidationError("交易账户标识无效");
  std::filesystem::path accounts = data_dir_ / "accounts";
  std::filesystem::path root = accounts / account_id;
  if (resolved_path(root).parent_path() != resolved_path(accounts)) throw ValidationError("交易账户目录无效");
  return root;
}

std::filesystem::path App::account_root(const RequestContext& context) const {
  return resolve_root(context.account_id.empty() ? "default" : context.account_id);
}

std::filesystem::path App::account_runtime(const RequestContext& context) const {
  return account_root(context) / "runtime";
}

void App::audit(const RequestContext& context, const std::string& action, const std::string& symbol,
                const Json& detail) {
  audit_as(context.user, context.account_id.empty() ? "default" : context.account_id, action, symbol, detail);
}

void App::audit_as(const std::string& user, const std::string& account_id, const std::string& action,
                   const std::string& symbol, const Json& detail) {
  std::string label = is_operator() ? kOperatorPrefix + action : action;
  std::string detail_text = detail.is_null() ? "{}" : inline_json(detail);
  auto db = store_.db();
  Statement insert(*db, "INSERT INTO audit (at, user, action, symbol, detail, account_id) VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, now()).bind(2, user).bind(3, label).bind(4, symbol).bind(5, detail_text).bind(6, account_id).run();
}

std::vector<std::filesystem::path> App::account_roots() {
  Json rows;
  {
    auto db = store_.db();
    rows = account_rows(*db);
  }
  std::vector<std::filesystem::path> roots;
  for (const auto& row : rows) {
    try {
      roots.push_back(resolve_root(row.value("id", std::string())));
    } catch (const ValidationError&) {
      // A malformed row names no directory; it is skipped, never turned into a path.
    }
  }
  return roots;
}

void start_background_tasks(App& app) {
  if (app.synchronizer) app.synchronizer->start();
  if (!app.is_operator() && app.resume_monitor) app.resume_monitor();
  if (app.alerts) app.alerts->start();
}

std::shared_ptr<App> create_app(const std::filesystem::path& data_dir, ConsoleKind kind, const AppOptions& options) {
  if (kind != ConsoleKind::kAdmin && kind != ConsoleKind::kOperator) throw ValidationError("控制台类型无效");
  std::filesystem::path root = resolved_path(data_dir);
  load_env_file(root / ".env");

  std::filesystem::path runtime = root / "runtime";
  if (!std::filesystem::exists(runtime)) {
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  // The store is created by setup only; opening it here must not leave an empty
  // database behind that would make a later setup refuse the directory.
  if (!std::filesystem::is_regular_file(runtime / "control.sqlite3")) throw std::runtime_error(kNoAdministratorMessage);
  std::filesystem::path static_dir = options.static_dir.empty() ? code_root() / "static" : options.static_dir;

  auto app = std::make_shared<App>(root, kind, resolved_path(static_dir));
  if (options.clock) app->set_clock(options.clock);
  {
    auto db = app->db();
    prepare_control_store(*db, app->now());
  }
  install_routes(*app, options);
  install_alert_service(app);
  if (kind == ConsoleKind::kAdmin) {
    std::weak_ptr<App> weak = app;
    app->synchronizer = std::make_shared<analysis::Synchronizer>(
        root,
        [weak] {
          auto strong = weak.lock();
          return strong ? strong->account_roots() : std::vector<std::filesystem::path>{};
        },
        [weak](const std::filesystem::path& account_root, const Json& before, const Json& after) {
          if (auto strong = weak.lock()) analysis_audit(*strong, account_root, before, after);
        });
  }
  return app;
}

}  // namespace harbrook::console
