#include "analysis/snapshot.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "analysis/timestamp.h"
#include "core/clock.h"
#include "core/errors.h"

namespace harbrook::analysis {
namespace {

// Freshness windows of a snapshot, in seconds.
constexpr double kFutureSlack = 60;
constexpr double kGeneratedMaxAge = 300;
constexpr double kMinTimeToExpiry = 1;
constexpr double kMaxLifetime = 600;
// A range is recomputed every 14400 s; 1800 s of grace for a late update.
constexpr double kRangeMaxAge = 14400 + 1800;

constexpr double kMaxPrice = 1e9;
constexpr int kMaxLayers = 12;
constexpr double kMinRatio = 0.000001;
constexpr double kMaxRatio = 0.99;
constexpr size_t kReasonChars = 180;

const char* const kPriceKeys[] = {"kdjgd", "kdjgu", "zsd", "zsk"};

bool finite_number(const Json& value) { return is_finite_number(value); }

double number(const Json& value) { return value.get<double>(); }

bool is_ratio(const Json& value) {
  return finite_number(value) && number(value) > 0 && number(value) < 1;
}

// JSON integral value (also 3.0) as an integer, or nullopt.
std::optional<long long> integral(const Json& value) {
  if (!finite_number(value)) return std::nullopt;
  if (value.is_number_integer()) return value.get<long long>();
  const double v = number(value);
  if (std::floor(v) != v || std::fabs(v) > 1e15) return std::nullopt;
  return static_cast<long long>(v);
}

// The first `limit` characters (code points) of UTF-8 text.
std::string cut_characters(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// A layer count or similar value as it reads in a message ("3", "3.0").
std::string value_text(const Json& value) {
  if (value.is_number()) return number_text(value);
  if (value.is_string()) return value.get<std::string>();
  return inline_json(value);
}

std::string skipped_reason(const Json& snapshot, const std::string& inst_id) {
  const auto skipped = snapshot.find("skipped");
  if (skipped != snapshot.end() && skipped->is_array()) {
    for (const Json& item : *skipped) {
      if (!item.is_object()) continue;
      const auto id = item.find("instId");
      if (id == item.end() || !id->is_string() || id->get<std::string>() != inst_id) continue;
      const auto reason = item.find("reason");
      if (reason == item.end() || reason->is_null()) break;
      const std::string text = reason->is_string() ? reason->get<std::string>() : inline_json(*reason);
      if (text.empty()) break;
      return text;
    }
  }
  return "暂无可用分析";
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool extended_schema(const Json& snapshot) {
  const Json* version = member(snapshot, "schemaVersion");
  return version && version->is_string() &&
         (version->get<std::string>() == "3.0" || version->get<std::string>() == "3.1");
}

const Json& validate_snapshot(const Json& document, double now) {
  const Json* version = member(document, "schemaVersion");
  if (!version || !version->is_string() ||
      (version->get<std::string>() != "1.0" && !extended_schema(document))) {
    throw ValidationError("不支持的分析数据版本");
  }
  static const Json kNull;
  auto stamp = [&](const char* key) {
    const Json* value = member(document, key);
    return timestamp(value ? *value : kNull);
  };
  const double generated = stamp("generatedAt");
  const double expires = stamp("expiresAt");
  const double range_updated = stamp("rangeUpdatedAt");
  if (generated > now + kFutureSlack || generated < now - kGeneratedMaxAge ||
      !(expires > now + kMinTimeToExpiry) || expires > generated + kMaxLifetime) {
    throw ValidationError("分析行情已过期或时间无效");
  }
  if (range_updated > now + kFutureSlack || now - range_updated > kRangeMaxAge) {
    throw ValidationError("分析区间已过期");
  }
  const Json* configs = member(document, "configs");
  const Json* details = member(document, "details");
  if (!configs || !configs->is_object() || !details || !details->is_object()) {
    throw ValidationError("分析数据结构无效");
  }
  return document;
}

const Json& validate_snapshot(const Json& document) {
  return validate_snapshot(document, current_clock().wall());
}

Json parameters(const Json& value, bool require_extended) {
  if (!value.is_object()) throw ValidationError("分析参数不完整");
  for (const char* key : {"dkcs", "kdjgd", "kdjgu", "zsd", "zsk"}) {
    if (!value.contains(key)) throw ValidationError("分析参数不完整");
  }
  const Json& dkcs = value["dkcs"];
  if (!dkcs.is_string() || (dkcs.get<std::string>() != "long" && dkcs.get<std::string>() != "short")) {
    throw ValidationError("分析方向无效");
  }
  for (const char* key : kPriceKeys) {
    const Json& price = value[key];
    if (!finite_number(price) || number(price) <= 0 || number(price) > kMaxPrice) {
      throw ValidationError("分析价格无效");
    }
  }
  if (!(number(value["zsd"]) < number(value["kdjgd"]) && number(value["kdjgd"]) < number(value["kdjgu"]) &&
        number(value["kdjgu"]) < number(value["zsk"]))) {
    throw ValidationError("分析区间和止损顺序无效");
  }
  Json result = Json::object();
  for (const char* key : {"dkcs", "kdjgd", "kdjgu", "zsd", "zsk"}) result[key] = value[key];
  if (!require_extended && !value.contains("zy") && !value.contains("martingale")) return result;

  const Json* martingale = member(value, "martingale");
  if (!martingale || !martingale->is_object()) throw ValidationError("分析缺少分层参数");
  const Json* n = member(*martingale, "n");
  const Json* intervals = member(*martingale, "intervals");
  const auto layers = n ? integral(*n) : std::nullopt;
  if (!layers || *layers < 1 || *layers > kMaxLayers || !intervals || !intervals->is_array() ||
      static_cast<long long>(intervals->size()) != *layers) {
    throw ValidationError("分析层数与间距数量不一致");
  }
  const Json* zy = member(value, "zy");
  const Json* tp_ratio = member(*martingale, "tp_ratio");
  bool ratios = zy && is_ratio(*zy) && tp_ratio && is_ratio(*tp_ratio);
  for (const Json& interval : *intervals) ratios = ratios && is_ratio(interval);
  if (!ratios) throw ValidationError("分析止盈和间距必须为有效比例小数");
  for (const Json* ratio : {zy, tp_ratio}) {
    if (number(*ratio) < kMinRatio || number(*ratio) > kMaxRatio) {
      throw ValidationError("分析止盈比例超出允许范围");
    }
  }
  result["zy"] = *zy;
  result["martingale"] = {{"n", *layers}, {"intervals", *intervals}, {"tp_ratio", *tp_ratio}};
  return result;
}

Json recommendation(const Json& snapshot, const std::string& inst_id) {
  const Json* configs = member(snapshot, "configs");
  const Json* config = configs ? member(*configs, inst_id.c_str()) : nullptr;
  if (!config) throw ValidationError(cut_characters(skipped_reason(snapshot, inst_id), kReasonChars));
  Json checked = parameters(*config, extended_schema(snapshot));

  const Json* details = member(snapshot, "details");
  const Json* detail = details ? member(*details, inst_id.c_str()) : nullptr;
  const Json* mid = detail ? member(*detail, "mid") : nullptr;
  if (!mid || !finite_number(*mid) || !(number(*mid) > number(checked["zsd"])) ||
      !(number(*mid) < number(checked["zsk"]))) {
    throw ValidationError("分析缺少有效的完整区间中线");
  }
  const Json* price = member(*detail, "price");
  if (price && finite_number(*price) && number(*price) > 0) {
    checked["dkcs"] = midpoint_direction(number(*price), *mid, checked["dkcs"].get<std::string>());
  }

  // Documented order: the five range keys, the midpoint, then the layer members.
  Json result = Json::object();
  for (const char* key : {"dkcs", "kdjgd", "kdjgu", "zsd", "zsk"}) result[key] = checked[key];
  result["ai_midpoint"] = *mid;
  if (checked.contains("zy")) {
    result["zy"] = checked["zy"];
    result["martingale"] = checked["martingale"];
  }
  return result;
}

Json apply_parameters(const Json& symbol_config, const Json& analysis) {
  Json merged = symbol_config;
  for (const char* key : {"dkcs", "kdjgd", "kdjgu", "zsd", "zsk", "zy", "ai_midpoint"}) {
    if (analysis.contains(key)) merged[key] = analysis[key];
  }
  const Json* theirs = member(analysis, "martingale");
  if (!theirs) return merged;
  static const Json kNull;
  const Json* ours_martingale = member(merged, "martingale");
  const Json* ours_n = ours_martingale ? member(*ours_martingale, "n") : nullptr;
  const Json* their_intervals = member(*theirs, "intervals");
  const Json* their_tp_ratio = member(*theirs, "tp_ratio");
  const Json* their_n_member = member(*theirs, "n");
  if (!their_n_member || !their_intervals || !their_tp_ratio) throw ValidationError("分析缺少分层参数");
  const Json& their_n = *their_n_member;
  const bool same = ours_n && ours_n->is_number() && their_n.is_number() &&
                    number(*ours_n) == number(their_n);
  if (!same) {
    throw ValidationError("AI 分析需要 " + value_text(their_n) + " 层，当前为 " +
                          value_text(ours_n ? *ours_n : kNull) + " 层；请切回手动调整层数后重新获取");
  }
  Json& martingale = merged["martingale"];
  martingale["intervals"] = *their_intervals;
  martingale["tp_ratio"] = *their_tp_ratio;
  return merged;
}

std::string midpoint_direction(double price, const Json& midpoint, const std::string& previous) {
  if (!finite_number(midpoint) || !(number(midpoint) > 0)) throw ValidationError("AI 区间中线无效");
  const double mid = number(midpoint);
  if (price < mid) return "long";
  if (price > mid) return "short";
  return previous == "long" || previous == "short" ? previous : "long";
}

}  // namespace harbrook::analysis
