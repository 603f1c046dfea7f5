#include "core/config_schema.h"

#include <cmath>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/contract_id.h"
#include "core/errors.h"

namespace harbrook {

namespace {

constexpr const char* kLeverageMessage = "杠杆倍数必须为 1 到 125 之间的有限数值，实际以合约允许范围为准";
constexpr double kMaxPlannedTotal = 10000000000.0;

// A JSON number (never a boolean) that is not NaN or an infinity.
bool finite(const Json& value) { return is_finite_number(value); }

double as_double(const Json& value) { return value.get<double>(); }

bool has_fraction(const Json& value) {
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  return d != std::floor(d);
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_bool_if_present(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value == nullptr || value->is_boolean();
}

bool text_equals(const Json* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::string range_message(const std::string& label, const Json& min, const Json& max, bool integer) {
  std::string message = label + "应在 " + short_number_text(as_double(min)) + " 到 " +
                        short_number_text(as_double(max)) + " 之间";
  if (integer) message += "且为整数";
  return message;
}

void check_fields(const Json& cfg) {
  const Json& martingale = cfg["martingale"];
  static const Json kMissing;  // null: not a number
  for (const Json& row : field_table()) {
    const std::string& key = row[0].get_ref<const std::string&>();
    const std::string& label = row[1].get_ref<const std::string&>();
    const Json& min = row[2];
    const Json& max = row[3];
    bool integer = row[4] == "integer";
    Json leverage;
    const Json* value = &kMissing;
    if (key == "leverage") {
      leverage = symbol_leverage(cfg);
      value = &leverage;
    } else if (key.rfind("martingale.", 0) == 0) {
      const Json* found = member(martingale, key.c_str() + std::string("martingale.").size());
      if (found != nullptr) value = found;
    } else {
      const Json* found = member(cfg, key.c_str());
      if (found != nullptr) value = found;
    }
    if (!finite(*value)) throw ValidationError(label + "必须是有限数值");
    double d = as_double(*value);
    if (d < as_double(min) || d > as_double(max) || (integer && has_fraction(*value))) {
      throw ValidationError(range_message(label, min, max, integer));
    }
  }
}

Json row(const char* key, const char* label, Json min, Json max, const char* kind) {
  return Json::array({key, label, std::move(min), std::move(max), kind});
}

}  // namespace

const Json& field_table() {
  static const Json table = Json::array({
      row("leverage", "杠杆倍数（以合约允许范围为准）", 1, 125, "number"),
      row("sz", "基础下单量（张）", 1e-08, 1000000000.0, "number"),
      row("cwsx", "名义仓位上限（USD，0 不限制）", 0, 1000000000000.0, "number"),
      row("kdjgd", "下沿切多价格", 1e-08, 1000000000.0, "number"),
      row("kdjgu", "上沿切空价格", 1e-08, 1000000000.0, "number"),
      row("zsd", "多单止损价格（0 关闭）", 0, 1000000000.0, "number"),
      row("zsk", "空单止损价格（0 关闭）", 0, 1000000000.0, "number"),
      row("zy", "单层止盈比例", 1e-06, 0.99, "ratio"),
      row("sjjg", "新轮等待 / 退出休眠（秒）", 0, 604800, "number"),
      row("jgjd", "价格小数位", 0, 12, "integer"),
      row("htxx", "动量回落因子（当前入场未使用）", 1e-06, 100, "number"),
      row("xs1", "动量阈值（当前入场未使用）", 1e-06, 1, "ratio"),
      row("martingale.n", "马丁总层数", 1, 12, "integer"),
      row("martingale.k", "层间倍数", 1, 10, "number"),
      row("martingale.start", "首层倍数", 1e-06, 1000, "number"),
      row("martingale.tp_ratio", "合并止盈比例", 1e-06, 0.99, "ratio"),
  });
  return table;
}

Json default_symbol_config() {
  Json cfg = Json::object();
  cfg["leverage"] = 10;
  cfg["entrading"] = false;
  cfg["dkcs"] = "long";
  cfg["sz"] = 1;
  cfg["cwsx"] = 1000;
  cfg["kdjgd"] = 1;
  cfg["kdjgu"] = 2;
  cfg["zsd"] = 0;
  cfg["zsk"] = 0;
  cfg["zy"] = 0.0033;
  cfg["sjjg"] = 3800;
  cfg["jgjd"] = 2;
  cfg["htxx"] = 1.1;
  cfg["xs1"] = 0.001;
  Json martingale = Json::object();
  martingale["n"] = 3;
  martingale["k"] = 3;
  martingale["start"] = 1;
  martingale["intervals"] = Json::array({0.0033, 0.0033, 0.01});
  martingale["tp_ratio"] = 0.0033;
  cfg["martingale"] = std::move(martingale);
  return cfg;
}

double symbol_leverage(const Json& symbol_config) {
  const Json* value = symbol_config.is_object() ? member(symbol_config, "leverage") : nullptr;
  if (value == nullptr) return 10;
  if (!finite(*value)) throw ValidationError(kLeverageMessage);
  double leverage = as_double(*value);
  if (leverage < 1 || leverage > 125) throw ValidationError(kLeverageMessage);
  return leverage;
}

void validate_symbol(const Json& cfg) {
  if (!cfg.is_object() || !cfg.contains("entrading") || !cfg["entrading"].is_boolean()) {
    throw ValidationError("交易开关必须为 true / false");
  }
  if (!is_bool_if_present(cfg, "rollover_on_tp")) throw ValidationError("挂单后开启新轮必须为 true / false");
  if (!is_bool_if_present(cfg, "shrink_to_limit")) throw ValidationError("额度不足时缩量下单必须为 true / false");
  if (const Json* midpoint = member(cfg, "ai_midpoint")) {
    if (!finite(*midpoint) || as_double(*midpoint) <= 0 || as_double(*midpoint) > 1000000000.0) {
      throw ValidationError("AI 中线必须为有效正数");
    }
  }
  if (const Json* source = member(cfg, "analysis_source")) {
    if (!text_equals(source, "manual") && !text_equals(source, "ai")) {
      throw ValidationError("参数来源必须为手动或 AI 分析");
    }
  }
  const Json* direction = member(cfg, "dkcs");
  if (!text_equals(direction, "long") && !text_equals(direction, "short")) {
    throw ValidationError("默认方向必须为 long / short");
  }
  const Json* martingale = member(cfg, "martingale");
  if (martingale == nullptr || !martingale->is_object()) throw ValidationError("缺少马丁参数");

  check_fields(cfg);

  if (!(as_double(cfg["kdjgd"]) < as_double(cfg["kdjgu"]))) throw ValidationError("下沿价格必须小于上沿价格");
  double zsd = as_double(cfg["zsd"]);
  double zsk = as_double(cfg["zsk"]);
  if (zsd != 0 && zsk != 0 && !(zsd < zsk)) throw ValidationError("多单止损价格必须小于空单止损价格");

  double n = as_double((*martingale)["n"]);
  const Json* intervals = member(*martingale, "intervals");
  if (intervals == nullptr || !intervals->is_array() || static_cast<double>(intervals->size()) != n) {
    throw ValidationError("间距数量必须等于马丁总层数，最后一项用于合并退出触发");
  }
  for (const Json& interval : *intervals) {
    if (!finite(interval) || !(as_double(interval) > 0) || !(as_double(interval) < 1)) {
      throw ValidationError("每个间距比例必须大于 0 且小于 1");
    }
  }

  double k = as_double((*martingale)["k"]);
  double start = as_double((*martingale)["start"]);
  double sum = 0;
  for (int i = 0; i < static_cast<int>(n); ++i) sum += start * std::pow(k, i);
  if (as_double(cfg["sz"]) * sum > kMaxPlannedTotal) {
    throw ValidationError("马丁总下单量过大，请降低层数、倍数或基础量");
  }
}

void validate_config(const Json& document) {
  const Json* delay = document.is_object() ? member(document, "symbol_delay") : nullptr;
  if (delay == nullptr || !finite(*delay) || as_double(*delay) < 0.1 || as_double(*delay) > 60) {
    throw ValidationError("交易对间隔应为 0.1 到 60 秒");
  }
  const Json* symbols = member(document, "symbols");
  if (symbols == nullptr || !symbols->is_object()) throw ValidationError("交易对配置必须为对象");
  for (const auto& item : symbols->items()) validate_symbol(item.value());

  // The exchange keeps one cross-margin leverage per family of dated futures.
  std::map<std::string, double> family_leverage;
  for (const auto& item : symbols->items()) {
    if (instrument_type(Json(item.key())) != "FUTURES") continue;
    std::string family = contract_family(item.key());
    double leverage = symbol_leverage(item.value());
    auto [it, inserted] = family_leverage.emplace(family, leverage);
    if (!inserted && it->second != leverage) {
      throw ValidationError(family + " 同一合约族的全仓交割合约必须使用相同杠杆");
    }
  }
}

Json warnings_for(const Json& document) {
  Json warnings = Json::array();
  const Json* symbols = document.is_object() ? member(document, "symbols") : nullptr;
  if (symbols == nullptr || !symbols->is_object()) return warnings;
  // Written for validated documents, but never undefined on others: a field that
  // is not a finite number reads as 0 and so raises no stop-loss warning.
  auto number = [](const Json& cfg, const char* key) {
    const Json* value = member(cfg, key);
    return value != nullptr && finite(*value) ? as_double(*value) : 0.0;
  };
  for (const auto& item : symbols->items()) {
    const Json& cfg = item.value();
    if (!cfg.is_object()) continue;
    const Json* mode = member(cfg, "parameter_mode");
    bool plus = text_equals(mode, "plus");
    bool pro = text_equals(mode, "pro");
    double zsd = number(cfg, "zsd");
    double zsk = number(cfg, "zsk");
    auto warn = [&](const char* message) {
      warnings.push_back(Json{{"symbol", item.key()}, {"message", message}});
    };
    if (!plus && zsd != 0 && zsd >= number(cfg, "kdjgd")) {
      warn("多单止损价在切多下沿之上，切多时可能已触及止损区。");
    }
    if (!plus && zsk != 0 && zsk <= number(cfg, "kdjgu")) {
      warn("空单止损价在切空上沿之下，切空时可能已触及止损区。");
    }
    const Json* cap = member(cfg, "cwsx");
    if (cap != nullptr && finite(*cap) && as_double(*cap) == 0 && !plus && !pro) warn("未设置名义仓位上限。");
  }
  return warnings;
}

}  // namespace harbrook
