#include "console/config_editor.h"

#include <set>

#include <nlohmann/json.hpp>

#include "analysis/snapshot.h"
#include "console/account_files.h"
#include "core/config_schema.h"
#include "core/errors.h"

namespace harbrook::console {
namespace {

const std::set<std::string> kRequiredKeys = {"sz",   "cwsx", "kdjgd", "kdjgu", "zsd",       "zsk",       "zy",
                                              "sjjg", "jgjd", "htxx",  "xs1",   "dkcs",      "entrading", "martingale"};
const std::set<std::string> kOptionalKeys = {"leverage",       "ai_midpoint",     "parameter_mode",
                                             "rollover_on_tp", "analysis_source", "shrink_to_limit"};
const std::set<std::string> kMartingaleKeys = {"k", "n", "start", "tp_ratio", "intervals"};

std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

std::set<std::string> without_optional(const Json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!kOptionalKeys.count(it.key())) keys.insert(it.key());
  }
  return keys;
}

bool has_mode(const Json& config) {
  if (!config.is_object()) return false;
  auto it = config.find("parameter_mode");
  if (it == config.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

Json editor_config(const Json& incoming, const Json& previous) {
  Json config = incoming;
  const bool had_previous = previous.is_object();
  if (!config.contains("leverage") && had_previous && previous.contains("leverage")) {
    config["leverage"] = previous["leverage"];
  }
  if (!config.contains("parameter_mode") && !has_mode(previous)) return config;

  const Json& mode = config.contains("parameter_mode") ? config["parameter_mode"] : previous["parameter_mode"];
  if (!mode.is_string() || (mode != "plus" && mode != "pro")) throw ValidationError("参数版本必须为 Plus 或 Pro");
  const std::string chosen = mode.get<std::string>();

  const Json defaults = default_symbol_config();
  config["parameter_mode"] = chosen;
  config["shrink_to_limit"] = false;
  for (const char* key : {"htxx", "xs1"}) {
    config[key] = had_previous && previous.contains(key) ? previous[key] : defaults[key];
  }
  if (chosen == "plus") {
    config["kdjgd"] = 0.00000001;
    config["kdjgu"] = 999999;
    const Json direction = config.value("dkcs", Json());
    if (direction == "long") config["zsk"] = 0;
    if (direction == "short") config["zsd"] = 0;
  }
  return config;
}

Json analysis_config(const Json& incoming, const std::string& symbol, const AnalysisContext& context) {
  Json config = incoming;
  Json source = config.is_object() && config.contains("analysis_source") ? config["analysis_source"] : Json("manual");
  if (!source.is_string() || (source != "manual" && source != "ai")) throw ValidationError("参数来源无效");
  if (source == "manual") {
    config.erase("ai_midpoint");
    return config;
  }
  if (context.worker_running && !(context.telemetry && has_capability(*context.telemetry, "ai_analysis_v4"))) {
    throw ValidationError("请先重启新版引擎，再启用 AI 分析");
  }
  Json snapshot = context.snapshot();
  config = analysis::apply_parameters(config, analysis::recommendation(snapshot, symbol));
  config["parameter_mode"] = "pro";
  return config;
}

void check_new_symbol_keys(const Json& config) {
  const char* kMessage = "交易对参数字段不完整或包含未知字段";
  for (const std::string& key : kRequiredKeys) {
    if (!config.contains(key)) throw ValidationError(kMessage);
  }
  for (const std::string& key : keys_of(config)) {
    if (!kRequiredKeys.count(key) && !kOptionalKeys.count(key)) throw ValidationError(kMessage);
  }
  const Json& martingale = config["martingale"];
  if (!martingale.is_object() || keys_of(martingale) != kMartingaleKeys) throw ValidationError(kMessage);
}

void check_edited_symbol_keys(const Json& config, const Json& stored) {
  if (without_optional(config) != without_optional(stored)) throw ValidationError("交易对字段不完整或包含未知参数");
}

}  // namespace harbrook::console
