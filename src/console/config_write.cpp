#include "console/config_write.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "analysis/config_backups.h"
#include "console/account_files.h"
#include "console/console_app.h"
#include "core/config_schema.h"
#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"

namespace harbrook::console {
namespace {

constexpr const char* kStaleRevisionMessage = "配置已被其他页面修改，请刷新后重新编辑";

const Json& symbols_of(const Json& document) {
  static const Json kEmpty = Json::object();
  auto it = document.find("symbols");
  return it != document.end() && it->is_object() ? *it : kEmpty;
}

Json symbol_or_null(const Json& document, const std::string& symbol) {
  const Json& symbols = symbols_of(document);
  auto it = symbols.find(symbol);
  return it == symbols.end() ? Json() : *it;
}

std::string analysis_source(const Json& symbol_config) {
  if (!symbol_config.is_object()) return "manual";
  auto it = symbol_config.find("analysis_source");
  if (it == symbol_config.end() || it->is_null()) return "manual";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void forget_analysis_status(const std::filesystem::path& root, const std::string& symbol) {
  std::filesystem::path path = root / "runtime" / "ai-status.json";
  Json status = read_json(path, Json());
  if (!status.is_object() || !status.contains(symbol)) return;
  status.erase(symbol);
  atomic_json(path, status);
}

}  // namespace

bool leverage_changed(const Json& previous, const Json& next) {
  const Json& old_symbols = symbols_of(previous);
  for (auto it = symbols_of(next).begin(); it != symbols_of(next).end(); ++it) {
    auto old = old_symbols.find(it.key());
    const bool existed = old != old_symbols.end();
    const double before = existed ? symbol_leverage(*old) : 10;
    if (symbol_leverage(it.value()) != before) return true;
    const bool has_key = it.value().is_object() && it.value().contains("leverage");
    const bool had_key = existed && old->is_object() && old->contains("leverage");
    if (has_key && !had_key) return true;
  }
  return false;
}

Response write_config(RequestContext& context, const Json& request, const std::string& action,
                      const std::string& symbol, const ConfigChange& change) {
  App& app = context.app;
  std::lock_guard mutation(app.mutation_lock());
  const std::filesystem::path root = app.account_root(context);
  LockScope config_lock(root / "runtime" / "config.lock");

  Json document = read_config(root);
  const Json revision = request.is_object() ? request.value("revision", Json()) : Json();
  if (!revision.is_string() || revision.get<std::string>() != signature(document)) {
    throw ConflictError(kStaleRevisionMessage);
  }

  const Json previous = document;
  change(document);
  validate_config(document);

  if (leverage_changed(previous, document) && worker_running(root) &&
      !has_capability(read_telemetry(root), "per_symbol_leverage_v1")) {
    throw ValidationError("当前引擎版本不支持逐交易对杠杆，请先停止并启动新版引擎，再修改杠杆");
  }

  analysis::backup_config(root, previous);
  atomic_json(config_path(root), document);

  Json detail = Json::object();
  if (!symbol.empty()) {
    Json before = symbol_or_null(previous, symbol);
    Json after = symbol_or_null(document, symbol);
    if (analysis_source(before) != analysis_source(after)) forget_analysis_status(root, symbol);
    detail["before"] = std::move(before);
    detail["after"] = std::move(after);
  } else {
    detail["before"] = previous;
    detail["after"] = document;
  }
  app.audit(context, action, symbol, detail);
  analysis::prune_config_backups(root);

  Json answer = Json::object();
  answer["ok"] = true;
  if (!app.is_operator()) answer["config"] = document;
  answer["revision"] = signature(document);
  return json_answer(answer);
}

}  // namespace harbrook::console
