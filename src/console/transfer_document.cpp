#include "console/transfer_document.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/config_editor.h"
#include "core/config_schema.h"
#include "core/contract_id.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/strict_json.h"
#include "core/version.h"

namespace harbrook::console {
namespace {

constexpr const char* kFormat = "Harbrook.symbols";
constexpr const char* kSizeMessage = "请选择不超过 1 MB 的 UTF-8 JSON 文件";
constexpr const char* kShapeMessage = "配置必须包含 symbols 对象，可选 symbol_delay；不支持 API、账户或状态字段";

// Keys an imported contract entry may carry; the private ones are accepted in
// a file but never exported, applied or shown.
const std::set<std::string> kAllowed = {"leverage", "sz",         "cwsx",           "kdjgd",          "kdjgu",
                                        "zsd",      "zsk",        "zy",             "sjjg",           "jgjd",
                                        "htxx",     "xs1",        "dkcs",           "entrading",      "martingale",
                                        "parameter_mode", "rollover_on_tp", "analysis_source", "shrink_to_limit"};
const std::set<std::string> kPrivate = {"htxx", "xs1"};
const std::set<std::string> kMartingale = {"k", "n", "start", "tp_ratio", "intervals"};
const std::set<std::string> kExportKeys = {"format", "config", "app_version", "exported_at", "schema_version",
                                           "source_account"};

bool keys_within(const Json& object, const std::set<std::string>& allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!allowed.count(it.key())) return false;
  }
  return true;
}

std::string utc_iso(double seconds) {
  double whole = std::floor(seconds);
  long micros = std::lround((seconds - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out(text, used);
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06ld", micros);
    out += text;
  }
  return out + "+00:00";
}

std::string normalised_id(const std::string& raw) {
  std::string id = trim(raw);
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
  return id;
}

Json parsed_text(const std::string& text) {
  std::string_view body(text);
  while (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  try {
    return parse_strict_json(body);
  } catch (const StrictJsonError& error) {
    switch (error.problem) {
      case StrictJsonError::kDuplicateKey: throw ValidationError("JSON 存在重复字段，请移除重复项");
      case StrictJsonError::kNonFiniteLiteral: throw ValidationError("JSON 不允许 NaN 或 Infinity");
      case StrictJsonError::kNonFiniteNumber: throw ValidationError("JSON 数值必须是有限数值");
      case StrictJsonError::kTooLarge: throw ValidationError("JSON 嵌套或数值过大");
      case StrictJsonError::kSyntax: break;
    }
    throw ValidationError("JSON 格式错误：第 " + std::to_string(error.line) + " 行，第 " +
                          std::to_string(error.column) + " 列");
  }
}

bool has_text(const Json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

Json new_symbol_base() {
  Json base = default_symbol_config();
  base["rollover_on_tp"] = true;
  base["cwsx"] = 0;
  base["shrink_to_limit"] = false;
  base["kdjgd"] = 0.00000001;
  base["kdjgu"] = 999999;
  base["zsd"] = 0;
  base["zsk"] = 0;
  return base;
}

struct SymbolPlan {
  Json result;  // the contract's configuration after the import
  Json row;     // {symbol, action, changes, notes}
  bool store = false;
};

SymbolPlan plan_symbol(const std::string& id, const Json& entry, const Json* current, const std::string& existing) {
  if (!entry.is_object() || !keys_within(entry, kAllowed)) {
    throw ValidationError(id + "：参数必须为对象，且不能包含未知字段或运行状态");
  }
  if (entry.contains("martingale") && (!entry["martingale"].is_object() || !keys_within(entry["martingale"], kMartingale))) {
    throw ValidationError(id + "：分层参数包含未知字段或格式错误");
  }
  if (entry.contains("entrading") && !entry["entrading"].is_boolean()) {
    throw ValidationError(id + "：entrading 必须为 true / false；导入不会开启交易");
  }
  const bool exists = current != nullptr;
  if (!exists && !(entry.contains("sz") && entry.contains("dkcs") && entry.contains("jgjd"))) {
    throw ValidationError(id + "：新交易对需填写 sz（张数）、jgjd（价格小数位）和 dkcs（方向）");
  }

  Json result = exists ? *current : new_symbol_base();
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const std::string& key = it.key();
    if (key == "htxx" || key == "xs1" || key == "entrading") continue;
    if (key == "martingale" && result.contains("martingale") && result["martingale"].is_object()) {
      for (auto part = it->begin(); part != it->end(); ++part) result["martingale"][part.key()] = part.value();
    } else {
      result[key] = it.value();
    }
  }

  if (entry.contains("parameter_mode")) {
    result["parameter_mode"] = entry["parameter_mode"];
  } else if (!has_text(result, "parameter_mode")) {
    result["parameter_mode"] = exists || entry.contains("kdjgd") || entry.contains("kdjgu") ? "pro" : "plus";
  }

  const bool manual_forced = entry.contains("analysis_source") ||
                             (exists && current->value("analysis_source", Json()) == Json("ai"));
  if (manual_forced) {
    result["analysis_source"] = "manual";
    result.erase("ai_midpoint");
  }
  result["entrading"] = exists ? current->value("entrading", Json(false)) : Json(false);

  try {
    result = editor_config(result, exists ? *current : Json());
    validate_symbol(result);
  } catch (const ValidationError& error) {
    throw ValidationError(id + "：" + error.what());
  }

  Json changes = Json::array();
  for (Json& change : diff_values(exists ? *current : Json::object(), result)) {
    if (!kPrivate.count(change["field"].get<std::string>())) changes.push_back(std::move(change));
  }

  Json notes = Json::array();
  notes.push_back(exists ? "保留当前新开 / 加仓开关" : "新增后默认暂停");
  if (manual_forced) notes.push_back("导入后使用手动模式，不自动订阅 AI 分析");
  if (exists && !entry.contains("cwsx") && existing == "update") notes.push_back("未提供仓位上限，保留当前设置");
  if (entry.contains("htxx") || entry.contains("xs1")) notes.push_back("动量内部参数不导入，保留当前值或系统默认值");

  SymbolPlan plan;
  std::string action;
  if (exists && existing == "skip") {
    action = "skipped";
    changes = Json::array();
  } else {
    action = !exists ? "added" : changes.empty() ? "unchanged" : "updated";
    plan.store = true;
  }
  plan.result = std::move(result);
  plan.row = Json::object();
  plan.row["symbol"] = id;
  plan.row["action"] = action;
  plan.row["changes"] = std::move(changes);
  plan.row["notes"] = std::move(notes);
  return plan;
}

}  // namespace

Json export_document(const Json& config, const std::string& account_label, double exported_at) {
  Json symbols = Json::object();
  const Json stored = config.value("symbols", Json::object());
  for (const auto& item : stored.items()) {
    Json entry = Json::object();
    for (auto it = item.value().begin(); it != item.value().end(); ++it) {
      if (kAllowed.count(it.key()) && !kPrivate.count(it.key())) entry[it.key()] = it.value();
    }
    if (!entry.contains("leverage")) entry["leverage"] = 10;
    symbols[item.key()] = std::move(entry);
  }
  Json exported = Json::object();
  if (config.contains("symbol_delay")) exported["symbol_delay"] = config["symbol_delay"];
  exported["symbols"] = std::move(symbols);

  Json document = Json::object();
  document["format"] = kFormat;
  document["schema_version"] = 1;
  document["app_version"] = kReleaseId;
  document["exported_at"] = utc_iso(exported_at);
  document["source_account"] = account_label;
  document["config"] = std::move(exported);
  return document;
}

Json parse_document(const Json& text) {
  if (!text.is_string()) throw ValidationError(kSizeMessage);
  const std::string& raw = text.get_ref<const std::string&>();
  if (utf8_with_replacement(raw) != raw) throw ValidationError("文件必须使用有效的 UTF-8 编码");
  if (raw.size() > kTransferMaxBytes) throw ValidationError(kSizeMessage);

  Json document = parsed_text(raw);
  if (!document.is_object()) throw ValidationError("JSON 顶层必须是对象");
  Json config = document;
  if (document.contains("format")) {
    const Json& version = document.value("schema_version", Json());
    if (document["format"] != kFormat || !version.is_number_integer() || version != 1) {
      throw ValidationError("不支持此文件格式或版本，请使用 Harbrook 导出的 JSON");
    }
    if (!keys_within(document, kExportKeys)) throw ValidationError("文件包含不支持的顶层字段；只允许交易对参数");
    config = document.value("config", Json());
  }
  if (!config.is_object() || !keys_within(config, {"symbol_delay", "symbols"}) || !config.contains("symbols") ||
      !config["symbols"].is_object()) {
    throw ValidationError(kShapeMessage);
  }
  if (config["symbols"].size() > kTransferMaxSymbols) throw ValidationError("每次最多导入 500 个交易对");
  return config;
}

Json diff_values(const Json& before, const Json& after, const std::string& prefix) {
  std::set<std::string> keys;
  for (const Json* side : {&before, &after}) {
    if (!side->is_object()) continue;
    for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
  }
  Json changes = Json::array();
  for (const std::string& key : keys) {
    const Json left = before.is_object() ? before.value(key, Json()) : Json();
    const Json right = after.is_object() ? after.value(key, Json()) : Json();
    if (left.is_object() && right.is_object()) {
      for (Json& change : diff_values(left, right, prefix + key + ".")) changes.push_back(std::move(change));
    } else if (!same_value(left, right)) {
      Json change = Json::object();
      change["field"] = prefix + key;
      change["before"] = left;
      change["after"] = right;
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

ImportPlan build_plan(const Json& imported, const Json& current, const Json& existing, const Json& apply_settings) {
  if ((existing != "update" && existing != "skip") || !apply_settings.is_boolean()) {
    throw ValidationError("导入选项无效");
  }
  const std::string mode = existing.get<std::string>();
  const Json current_symbols = current.value("symbols", Json::object());

  ImportPlan result;
  result.candidate = current;
  Json rows = Json::array();
  Json counts = {{"added", 0}, {"updated", 0}, {"unchanged", 0}, {"skipped", 0}};
  std::set<std::string> named;
  for (const auto& item : imported["symbols"].items()) {
    const std::string id = normalised_id(item.key());
    instrument_type(Json(id));
    if (!named.insert(id).second) throw ValidationError("文件中交易对名称重复：" + id);
    auto found = current_symbols.find(id);
    const Json* stored = found == current_symbols.end() ? nullptr : &*found;
    SymbolPlan plan = plan_symbol(id, item.value(), stored, mode);
    if (plan.store) result.candidate["symbols"][id] = std::move(plan.result);
    counts[plan.row["action"].get<std::string>()] = counts[plan.row["action"].get<std::string>()].get<int>() + 1;
    rows.push_back(std::move(plan.row));
  }

  Json settings = Json::array();
  if (imported.contains("symbol_delay")) {
    Json alone = Json::object();
    alone["symbol_delay"] = imported["symbol_delay"];
    alone["symbols"] = Json::object();
    validate_config(alone);
    if (apply_settings.get<bool>()) {
      result.candidate["symbol_delay"] = imported["symbol_delay"];
      Json before = Json::object();
      before["symbol_delay"] = current.value("symbol_delay", Json());
      Json after = Json::object();
      after["symbol_delay"] = imported["symbol_delay"];
      settings = diff_values(before, after);
    }
  }
  validate_config(result.candidate);

  int preserved = 0;
  for (const auto& item : current_symbols.items()) preserved += named.count(item.key()) == 0;

  result.plan = Json::object();
  result.plan["rows"] = std::move(rows);
  result.plan["counts"] = std::move(counts);
  result.plan["settings"] = std::move(settings);
  result.plan["changed"] = !same_value(result.candidate, current);
  result.plan["preserved_symbols"] = preserved;
  return result;
}

}  // namespace harbrook::console
