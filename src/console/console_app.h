#pragma once
// The console application: one per console process, built by create_app.
//
// handle() runs a request through the whole pipeline without any socket:
// route lookup, the body limit (413), the request guard, the handler, the error
// mapping, the form-login redirect and the security headers. The socket server
// and the in-process client both call it; it is safe from several threads.
//
// Adding routes: register them on router() while the console is built (see
// install_routes in app.cpp). Every route is guarded by default: paths under
// /api/ other than /api/login need a live session and a known trading account,
// every state-changing /api/ request runs under the mutation lock (a route
// marked handler_takes_mutation_lock takes it itself, only where it compares
// and writes) and needs the CSRF token, and the operator console answers only
// the method and path pairs of its allow-list (kOperatorEndpoints).
//
// Thread safety: constant after construction except the store pool (locked) and
// what state-changing handlers touch under mutation_lock().

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "console/http/allowed_hosts.h"
#include "console/app.h"
#include "console/store/control_store.h"
#include "console/http/http_message.h"
#include "console/http/request_context.h"
#include "console/http/router.h"
#include "console/worker_registry.h"
#include "core/json.h"

namespace spdlog {
class logger;
}
namespace harbrook::analysis {
class Synchronizer;
}
namespace harbrook::monitor {
class Monitor;
}
namespace harbrook::alerts {
class Service;
}

namespace harbrook::console {

class BacktestJobs;

inline constexpr const char* kServiceFailureMessage = "服务异常，请检查本机服务日志";
inline constexpr const char* kOperatorPrefix = "运维：";

// One request the operator console answers: a method (exactly; HEAD and
// OPTIONS are methods of their own) and a path pattern in the router's syntax.
struct OperatorEndpoint {
  const char* method;
  const char* pattern;
};

// The operator console's allow-list (http/guard.cpp); every other method and path
// answers 403. A route meant for the operator console needs its row here.
extern const std::vector<OperatorEndpoint> kOperatorEndpoints;

class App {
 public:
  App(std::filesystem::path data_dir, ConsoleKind kind, std::filesystem::path static_dir);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ConsoleKind kind() const { return kind_; }
  bool is_operator() const { return kind_ == ConsoleKind::kOperator; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& static_dir() const { return static_dir_; }
  // orvo_session or orvo_ops_session.
  const char* session_cookie_name() const;
  // Lowercase hex SHA-256 of the cookie value ("operator:" first in the operator console).
  std::string session_digest(std::string_view cookie_value) const;

  Router& router() { return router_; }
  const Router& router() const { return router_; }

  ControlStore::Handle db() { return store_.db(); }
  ControlStore& store() { return store_; }

  // Seconds since the epoch; tests may replace the clock.
  double now() const { return clock_(); }
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  // Host names answered; every other Host is refused 403 before anything else.
  // The listening address is added by the server before it serves.
  AllowedHosts& allowed_hosts() { return allowed_hosts_; }
  const AllowedHosts& allowed_hosts() const { return allowed_hosts_; }

  // Held for the whole of every state-changing /api/ request but those whose
  // route says the handler takes it; re-entrant.
  std::recursive_mutex& mutation_lock() { return mutation_lock_; }

  // Account root of a trading account id: the data directory for "default",
  // else accounts/<id> (ValidationError "交易账户标识无效" / "交易账户目录无效").
  std::filesystem::path resolve_root(const std::string& account_id) const;
  std::filesystem::path account_root(const RequestContext& context) const;
  std::filesystem::path account_runtime(const RequestContext& context) const;

  // One audit row for the request's user and current account; the action is
  // prefixed "运维：" in the operator console. `detail` null means {}.
  void audit(const RequestContext& context, const std::string& action, const std::string& symbol = "",
             const Json& detail = Json());
  // The same with an explicit user and account (login, background writers).
  void audit_as(const std::string& user, const std::string& account_id, const std::string& action,
                const std::string& symbol = "", const Json& detail = Json());

  // The strategy template list reported by /api/session; an empty list until the
  // template routes replace it.
  std::function<Json()> strategy_template_list;

  // Root of every trading account, in the order of the trading account list.
  std::vector<std::filesystem::path> account_roots();

  // The admin console's range-analysis synchroniser (null in the operator
  // console). Built with the console; its thread is started by
  // start_background_tasks.
  std::shared_ptr<analysis::Synchronizer> synchronizer;

  // The account monitor, registered by install_monitor_routes: a collecting
  // Monitor in the admin console, a passive SnapshotReader in the operator
  // console. The account list, dashboard and operator status read `overview`,
  // a credential change calls `enable` with refresh, an account deletion
  // `remove`.
  std::shared_ptr<monitor::Monitor> account_monitor;
  // Schedules the watched scopes of every trading account (start_background_tasks).
  std::function<void()> resume_monitor;

  // Backtests and sweeps running in the background (admin console only).
  std::shared_ptr<BacktestJobs> backtests;

  // Worker processes this console launched, by trading account.
  WorkerRegistry workers;

  // The admin console's alerts (null in the operator console); started by
  // start_background_tasks.
  std::shared_ptr<alerts::Service> alerts;

  Response handle(const Request& request);

  // The console's own rotating log in the data directory (service_log_path):
  // the reasons behind 500 answers and what the account monitor set aside.
  // Opened on first use; the logger outlives the console.
  spdlog::logger& service_log() const;
  std::filesystem::path service_log_path() const;

 private:
  Response dispatch(const Request& request);
  void log_service_failure(const Request& request, const std::exception& error);

  const std::filesystem::path data_dir_;
  const ConsoleKind kind_;
  const std::filesystem::path static_dir_;
  ControlStore store_;
  Router router_;
  std::function<double()> clock_;
  AllowedHosts allowed_hosts_;
  std::recursive_mutex mutation_lock_;
};

// The logger of the console log file at `path` (App::service_log).
spdlog::logger& service_log_at(const std::filesystem::path& path);

// Seconds since the epoch with fractions.
double wall_clock_now();

// Runs the guard for a request; raises HttpError for the first failing
// step. Takes the mutation lock into `mutation` for state-changing /api/ requests.
// The Host check comes first, before the guard and the body limit (dispatch).
void run_guard(App& app, RequestContext& context, std::unique_lock<std::recursive_mutex>& mutation);

// Security headers of every answer.
void add_security_headers(const Request& request, Response& response);
// A failed form login becomes 303 to /?login_error=<code>.
bool is_form_login(const Request& request);
Response form_login_failure(int status, const std::string& message);

}  // namespace harbrook::console
