// The overview (GET /api/dashboard) and the logs (GET /api/logs) of the current
// trading account. Everything comes from files and the monitor's cache; the
// worker is never asked.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "console/account_files.h"
#include "console/account_overview.h"
#include "console/console_app.h"
#include "console/document_memo.h"
#include "console/plan_preview.h"
#include "console/routes/routes.h"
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
// A running worker whose stop request file cannot be read: the worker stops
// itself at its next check rather than miss a request.
constexpr const char* kUnreadableStopRequestShown =
    "停止请求文件 runtime/stop-request.json 无法读取或格式无效：引擎会在处理下一个交易对前自行停止，交易所已有仓位及挂单保留。"
    "请检查该文件，确认无需停止后删除它，再重新启动引擎";

// The documents the overview reads on every poll, parsed once per version of
// their file (see document_memo.h), with what is derived from them.
struct ConfigView {
  Json document;
  std::string revision;
  Json warnings;
  std::string text;  // compact JSON as answered
};
struct TelemetryView {
  Json document;
  std::string text;
};

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<const ConfigView> config_view(const std::filesystem::path& root) {
  static DocumentMemo<ConfigView> memo;
  auto view = memo.get(config_path(root), [&](const std::string& bytes) {
    ConfigView built;
    try {
      built.document = parse_document(config_path(root), bytes);
    } catch (const JsonError& error) {
      throw ValidationError(error.what());
    }
    validate_config(built.document);
    built.revision = signature(built.document);
    built.warnings = warnings_for(built.document);
    built.text = compact(built.document);
    return built;
  });
  if (!view) throw std::runtime_error("orvo.json is missing in " + root.string());
  return view;
}

std::shared_ptr<const TelemetryView> telemetry_view(const std::filesystem::path& root) {
  static DocumentMemo<TelemetryView> memo;
  const std::filesystem::path path = root / "runtime" / "telemetry.json";
  auto view = memo.get(path, [&](const std::string& bytes) {
    TelemetryView built;
    built.document = parse_document(path, bytes);
    if (!built.document.is_object()) built.document = Json::object();
    built.text = compact(built.document);
    return built;
  });
  if (view) return view;
  static const auto kEmpty = std::make_shared<const TelemetryView>(TelemetryView{Json::object(), "{}"});
  return kEmpty;
}

std::shared_ptr<const Json> state_records(const std::filesystem::path& root, const std::string& mode) {
  static DocumentMemo<Json> memo;
  const std::filesystem::path path = state_file_path(root, mode);
  auto records = memo.get(path, [&](const std::string& bytes) {
    Json document = parse_document(path, bytes);
    Json states = document.is_object() ? document.value("symbol_states", Json::object()) : Json::object();
    return states.is_object() ? states : Json::object();
  });
  if (records) return records;
  static const auto kEmpty = std::make_shared<const Json>(Json::object());
  return kEmpty;
}

// The keys the overview adds to the telemetry document.
Json engine_flags(App& app, const RequestContext& context, const std::filesystem::path& root, const Json& telemetry,
                  bool running) {
  Json flags = Json::object();
  const double now = app.now();
  const double heartbeat = telemetry_heartbeat(telemetry);
  flags["running"] = running;
  flags["stale"] = !running || now - heartbeat > kStaleSeconds;
  flags["age_seconds"] = telemetry.contains("heartbeat") && telemetry["heartbeat"].is_number()
                             ? Json(static_cast<long long>(std::llround(now - heartbeat)))
                             : Json();
  flags["stop_requested"] = false;
  flags["stop_request_error"] = nullptr;
  if (running) {
    try {
      flags["stop_requested"] = worker::pending_stop(root, telemetry);
    } catch (const ConflictError&) {
      // Whether a stop was asked for is unknown; the overview stays up and says so.
      flags["stop_request_error"] = kUnreadableStopRequestShown;
    }
  }
  // Whether a worker this console launched is still coming up.
  flags["launching"] = !running && app.workers.alive(context.account_id);
  return flags;
}

// The telemetry record with the added keys, written into the answer without
// copying the document: its compact text with the keys appended.
void append_engine(std::string& out, const TelemetryView& telemetry, const Json& flags) {
  bool clash = false;
  for (auto it = flags.begin(); it != flags.end(); ++it) clash = clash || telemetry.document.contains(it.key());
  if (clash) {
    Json merged = telemetry.document;
    for (auto it = flags.begin(); it != flags.end(); ++it) merged[it.key()] = it.value();
    out += compact(merged);
    return;
  }
  const std::string extra = compact(flags);  // "{...}", never empty
  if (telemetry.document.empty()) {
    out += extra;
    return;
  }
  out.append(telemetry.text, 0, telemetry.text.size() - 1);
  out += ',';
  out.append(extra, 1, std::string::npos);
}

// Per contract, what the strategy holds according to the state file of the
// engine's mode: layers, average cost, the next add and take-profit prices.
// Kept while neither the state file nor the configuration changes: the memo
// hands out the same shared document for an unchanged version, and the entry
// holds both, so their addresses identify the versions.
std::string position_views(const std::filesystem::path& root, const std::string& mode,
                           const std::shared_ptr<const ConfigView>& config) {
  std::shared_ptr<const Json> records;
  try {
    records = state_records(root, mode);
  } catch (const std::exception&) {
    return "{}";  // the worker reports a broken state file itself
  }
  struct Entry {
    std::shared_ptr<const Json> records;
    std::shared_ptr<const ConfigView> config;
    std::string text;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry> entries;
  const std::string key = state_file_path(root, mode).string();
  {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it != entries.end() && it->second.records == records && it->second.config == config) return it->second.text;
  }
  Json views = Json::object();
  const Json& symbols = config->document["symbols"];
  for (auto it = symbols.begin(); it != symbols.end(); ++it) {
    auto record = records->find(it.key());
    views[it.key()] = position_view(record != records->end() ? *record : Json::object(), it.value());
  }
  std::string text = compact(views);
  std::lock_guard lock(mutex);
  if (entries.size() >= 256) entries.clear();
  entries[key] = Entry{records, config, text};
  return text;
}

void append_member(std::string& out, const char* key, const std::string& json_text) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
  out += json_text;
}

Response dashboard(RequestContext& context) {
  App& app = context.app;
  const std::filesystem::path root = app.account_root(context);
  const auto config = config_view(root);
  const auto telemetry = telemetry_view(root);
  const bool running = worker_running(root);
  const std::string requested = context.request.query_value("mode");
  const Json snapshot = account_overview(app, root, telemetry->document, running, requested);
  Json analysis = read_json(root / "runtime" / "ai-status.json", Json::object());
  if (!analysis.is_object()) analysis = Json::object();
  Json credentials = Json::object();
  for (const char* mode : {"live", "demo"}) credentials[mode] = get_credentials(root, mode).complete();
  const Json telemetry_mode = telemetry->document.value("mode", Json());
  const std::string state_mode = telemetry_mode == "demo" || telemetry_mode == "live"
                                     ? telemetry_mode.get<std::string>()
                                     : snapshot.value("mode", std::string("live"));

  // Written member by member so that the large documents go out as the text
  // kept with their version instead of being copied and dumped again.
  std::string out = "{";
  out.reserve(config->text.size() + telemetry->text.size() + 4096);
  append_member(out, "account", compact(context.account));
  append_member(out, "config", config->text);
  append_member(out, "revision", compact(Json(config->revision)));
  out += ",\"engine\":";
  append_engine(out, *telemetry, engine_flags(app, context, root, telemetry->document, running));
  append_member(out, "account_snapshot", compact(snapshot));
  append_member(out, "ai_analysis", compact(analysis));
  append_member(out, "warnings", compact(config->warnings));
  append_member(out, "server_time", compact(Json(app.now())));
  append_member(out, "version", compact(Json(kReleaseId)));
  append_member(out, "credentials", compact(credentials));
  append_member(out, "positions_view", position_views(root, state_mode, config));
  append_member(out, "positions_view_mode", compact(Json(state_mode)));
  out += "}\n";

  Response response;
  response.set_header("Content-Type", "application/json");
  response.body = std::move(out);
  return response;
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
