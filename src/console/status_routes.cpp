// The overview (GET /api/dashboard) and the logs (GET /api/logs) of the current
// trading account. Everything comes from files and the monitor's cache; the
// worker is never asked.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "console/account_files.h"
#include "console/account_overview.h"
#include "console/console_app.h"
#include "console/plan_preview.h"
#include "console/routes.h"
#include "core/config_schema.h"
#include "core/documents.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/version.h"
#include "exchange/credential_store.h"
#include "worker/maintenance_stop.h"

extern char** environ;

namespace harbrook::console {
namespace {

constexpr double kStaleSeconds = 60;
constexpr std::uintmax_t kTailBytes = 40000;
constexpr size_t kTailLines = 150;
constexpr const char* kRedacted = "[REDACTED]";

// The telemetry document with running, stale, age_seconds, stop_requested,
// and whether a worker this console launched is still coming up.
Json engine_record(App& app, const RequestContext& context, const std::filesystem::path& root, const Json& telemetry,
                   bool running) {
  Json engine = telemetry;
  const double now = app.now();
  const double heartbeat = telemetry_heartbeat(telemetry);
  engine["running"] = running;
  engine["stale"] = !running || now - heartbeat > kStaleSeconds;
  engine["age_seconds"] = telemetry.contains("heartbeat") && telemetry["heartbeat"].is_number()
                              ? Json(static_cast<long long>(std::llround(now - heartbeat)))
                              : Json();
  engine["stop_requested"] = running && worker::pending_stop(root, telemetry);
  engine["launching"] = !running && app.workers.alive(context.account_id);
  return engine;
}

// Per contract, what the strategy holds according to the state file of the
// engine's mode: layers, average cost, the next add and take-profit prices.
Json position_views(const std::filesystem::path& root, const std::string& mode, const Json& config) {
  Json views = Json::object();
  Json state;
  try {
    state = read_state_file(root, mode);
  } catch (const std::exception&) {
    return views;  // the worker reports a broken state file itself
  }
  const Json records = state.value("symbol_states", Json::object());
  const Json symbols = config.value("symbols", Json::object());
  for (auto it = symbols.begin(); it != symbols.end(); ++it) {
    const Json record = records.is_object() && records.contains(it.key()) ? records[it.key()] : Json::object();
    views[it.key()] = position_view(record, it.value());
  }
  return views;
}

Response dashboard(RequestContext& context) {
  App& app = context.app;
  const std::filesystem::path root = app.account_root(context);
  const Json config = read_config(root);
  const Json telemetry = read_telemetry(root);
  const bool running = worker_running(root);
  const std::string requested = context.request.query_value("mode");
  const Json snapshot = account_overview(app, root, telemetry, running, requested);

  Json answer = Json::object();
  answer["account"] = context.account;
  answer["config"] = config;
  answer["revision"] = signature(config);
  answer["engine"] = engine_record(app, context, root, telemetry, running);
  answer["account_snapshot"] = snapshot;
  Json analysis = read_json(root / "runtime" / "ai-status.json", Json::object());
  answer["ai_analysis"] = analysis.is_object() ? analysis : Json::object();
  answer["warnings"] = warnings_for(config);
  answer["server_time"] = app.now();
  answer["version"] = kReleaseId;
  Json credentials = Json::object();
  for (const char* mode : {"live", "demo"}) credentials[mode] = get_credentials(root, mode).complete();
  answer["credentials"] = std::move(credentials);
  const Json telemetry_mode = telemetry.value("mode", Json());
  const std::string state_mode = telemetry_mode == "demo" || telemetry_mode == "live"
                                     ? telemetry_mode.get<std::string>()
                                     : snapshot.value("mode", std::string("live"));
  answer["positions_view"] = position_views(root, state_mode, config);
  answer["positions_view_mode"] = state_mode;
  return json_answer(answer);
}

void replace_all(std::string& text, const std::string& from) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + std::strlen(kRedacted))) {
    text.replace(at, from.size(), kRedacted);
  }
}

// Every value that must never reach the page: the account's stored credential
// values and the console's OKX_ variables, each longer than 3 characters.
std::vector<std::string> secrets_of(const std::filesystem::path& root) {
  std::vector<std::string> secrets;
  auto keep = [&](const std::string& value) {
    if (value.size() > 3) secrets.push_back(value);
  };
  for (const char* mode : {"demo", "live"}) {
    Credentials credentials = get_credentials(root, mode);
    keep(credentials.api_key);
    keep(credentials.secret_key);
    keep(credentials.passphrase);
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item(*entry);
    if (item.rfind("OKX_", 0) != 0) continue;
    auto eq = item.find('=');
    if (eq != std::string_view::npos) keep(std::string(item.substr(eq + 1)));
  }
  return secrets;
}

std::string redact(std::string line, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) replace_all(line, secret);
  return line;
}

Json tail_lines(const std::filesystem::path& path, const std::vector<std::string>& secrets) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  const std::uintmax_t size = std::filesystem::file_size(path);
  const std::uintmax_t start = size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes(static_cast<size_t>(size - start), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  const std::string text = utf8_with_replacement(bytes);

  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    begin = end + 1;
  }
  Json answer = Json::array();
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  for (size_t i = first; i < lines.size(); ++i) answer.push_back(redact(lines[i], secrets));
  return answer;
}

Response logs(RequestContext& context) {
  App& app = context.app;
  std::string kind = context.request.query_value("kind");
  if (kind.empty()) kind = "audit";
  if (kind == "audit") {
    Json items = Json::array();
    auto db = app.db();
    Statement rows(*db, "SELECT id, at, user, action, symbol, detail FROM audit WHERE account_id = ? ORDER BY id DESC LIMIT 100");
    rows.bind(1, context.account_id);
    while (rows.step()) items.push_back(rows.row_json());
    return json_answer(Json{{"items", items}});
  }
  const std::filesystem::path root = app.account_root(context);
  std::filesystem::path path;
  if (kind == "error" || kind == "trade" || kind == "stop") {
    path = root / "logs" / (kind + ".log");
  } else if (kind == "strategy") {
    path = root / "logs" / "orvo.log";
    if (!std::filesystem::exists(path)) path = root / "runtime" / "worker-console.log";
  } else {
    throw ValidationError("日志类型无效");
  }
  const std::vector<std::string> secrets = secrets_of(root);
  if (!std::filesystem::exists(path)) return json_answer(Json{{"lines", Json::array()}});
  return json_answer(Json{{"lines", tail_lines(path, secrets)}});
}

}  // namespace

void install_status_routes(App& app) {
  Router& router = app.router();
  router.add("GET", "/api/dashboard", "dashboard", dashboard);
  router.add("GET", "/api/logs", "logs", logs);
}

}  // namespace harbrook::console
