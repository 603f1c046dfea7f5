/*
 * Reads loosely typed configuration values and derives a contract's layer plan from them.
 * integer_reading serves the integer, direction and switch readers, while config_number serves the
 * decimal ones, including number_list. derive_martingale_plan reads the layer count, generates the
 * multipliers and then fits the intervals, so both lists have n entries, or none when n is zero or
 * below. The configuration readers raise ValidationError on a value they cannot read, whereas the
 * two normalisers fall back to a default.
 */
#include "engine/martingale_plan.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/documents.h"
#include "core/encoding.h"
#include "core/errors.h"

namespace harbrook {
namespace {

constexpr const char* kMultiplierPrecision = "分层倍率超出当前策略可保存的数量精度";

std::string lower_trimmed(const std::string& text) {
  std::string out = trim(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of Chinese text can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A whole number written as text: optional sign and digits, blanks around.
std::optional<long long> integer_text(const std::string& text) {
  const std::string t = trim(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Blank text or a lone sign has no digits to read.
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  }
  // strtoll clamps on overflow and reports it through errno alone, so errno must be zero
  // beforehand. "99999999999999999999" yields nullopt.
  errno = 0;
  const long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

std::optional<long long> integer_reading(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the range of long long is undefined; 9.2e18 lies just below 2^63.
    // Within the limit, -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) return integer_text(value.get<std::string>());
  return std::nullopt;
}

double config_number(const Json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = trim(it->get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "0.5" gives 0.5, while "0.5x" and blank text fall through
    // to the error.
    if (!text.empty() && end == text.c_str() + text.size()) return d;
  }
  throw ValidationError(std::string("配置项 ") + key + " 不是有效数值");
}

std::vector<double> _gen_multipliers(int n, double k, double start) {
  std::vector<double> out;
  if (n <= 0) return out;
  // Decimals avoid drift: 0.1 times 3 stays 0.3, where doubles would give 0.30000000000000004.
  // With n 3, k 3 and start 1 the result is 1, 3, 9.
  const Decimal factor = Decimal::from_double(k);
  Decimal term = Decimal::from_double(start);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (i > 0) term = term * factor;
    // The plan is saved as doubles; a term whose double reads back as another
    // decimal would silently change a layer's size.
    if (!term.exact_as_double()) throw ValidationError(kMultiplierPrecision);
    out.push_back(term.to_double());
  }
  return out;
}

std::vector<double> _normalize_intervals(int n, const std::vector<double>& values) {
  if (n <= 0) return {};
  const size_t count = static_cast<size_t>(n);
  // Also protects the padding below, since back() on an empty vector is undefined. For n 4, {0.01,
  // 0.02} becomes 0.01, 0.02, 0.02, 0.02.
  if (values.empty()) return std::vector<double>(count, 0.003);
  std::vector<double> out(values.begin(), values.begin() + std::min(values.size(), count));
  while (out.size() < count) out.push_back(values.back());
  return out;
}

std::string _normalize_trade_mode(const Json& value, const std::string& fallback) {
  if (value.is_string()) {
    const std::string t = lower_trimmed(value.get<std::string>());
    if (t == "short" || t == "空" || t == "做空") return "short";
    if (t == "long" || t == "多" || t == "做多") return "long";
  }
  if (!value.is_boolean()) {
    // Catches the number 2 and the text "2", which is not among the words above. Other integers, 1
    // included, take the fallback.
    auto reading = integer_reading(value);
    if (reading && *reading == 2) return "short";
  }
  // An unknown fallback becomes "long", so callers get one of two values.
  if (fallback == "long" || fallback == "short") return fallback;
  return "long";
}

bool _normalize_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string t = lower_trimmed(value.get<std::string>());
    static const char* const kTrue[] = {"1", "true", "yes", "y", "on", "enable", "enabled", "开", "开启", "交易"};
    static const char* const kFalse[] = {"0", "false", "no", "n", "off", "disable", "disabled", "关", "关闭", "不交易"};
    for (const char* word : kTrue) if (t == word) return true;
    for (const char* word : kFalse) if (t == word) return false;
  }
  // Numbers, and texts outside both word lists, count as on when their integer reading is not
  // zero: "2" is true, but 0.5 truncates to 0 and is false.
  auto reading = integer_reading(value);
  if (reading) return *reading != 0;
  return fallback;
}

std::string _config_signature(const Json& config) { return signature(config); }

int config_integer(const Json& object, const char* key, int fallback) {
  static const Json kNull;
  // The shared null gives the reference something to bind to, so an absent key and an explicit
  // null take the same path.
  const Json& value = object.is_object() && object.contains(key) ? object[key] : kNull;
  if (value.is_null()) return fallback;
  auto reading = integer_reading(value);
  if (!reading) throw ValidationError(std::string("配置项 ") + key + " 不是有效整数");
  return static_cast<int>(*reading);
}

std::vector<double> number_list(const Json& values, const char* key) {
  std::vector<double> out;
  if (!values.is_array()) throw ValidationError(std::string("配置项 ") + key + " 不是数值列表");
  for (const Json& v : values) {
    // Wrapping each entry in a one-key object lets config_number apply its rules unchanged; a null
    // entry therefore reads as 0.
    Json holder = Json::object();
    holder["v"] = v;
    out.push_back(config_number(holder, "v", 0));
  }
  return out;
}

MartingalePlan derive_martingale_plan(const Json& config) {
  static const Json kNull;
  const Json& m = config.is_object() && config.contains("martingale") ? config["martingale"] : kNull;
  const int n = config_integer(m, "n", 3);
  const double k = config_number(m, "k", 3);
  const double start = config_number(m, "start", 1);
  MartingalePlan plan;
  plan.multipliers = _gen_multipliers(n, k, start);

  plan.tp_ratio = config_number(config, "zy", 0.003);
  // The martingale section's own ratio wins over zy, which wins over 0.003. zy is read in either
  // case, so an unreadable one raises even when it is overridden.
  if (m.is_object() && m.contains("tp_ratio") && !m["tp_ratio"].is_null()) plan.tp_ratio = config_number(m, "tp_ratio", 0.003);

  std::vector<double> raw;
  // An explicit list replaces jg2 and jg3 entirely. A key that is present but null raises instead
  // of falling back to them.
  if (m.is_object() && m.contains("intervals")) {
    raw = number_list(m["intervals"], "intervals");
  } else {
    const double jg2 = config_number(config, "jg2", 0.0033);
    const double jg3 = config_number(config, "jg3", 0.012);
    if (n == 1) {
      raw = {jg3};
    } else if (n == 2) {
      raw = {jg2, jg3};
    } else if (n > 2) {
      // jg3 is kept for the deepest layer: with the defaults and n 4 this gives 0.0033, 0.0033,
      // 0.0033, 0.012.
      raw.assign(static_cast<size_t>(n - 1), jg2);
      raw.push_back(jg3);
    }
  }
  // Matters for explicit lists, whose length is independent of n; the lists built from jg2 and jg3
  // already fit.
  plan.intervals = _normalize_intervals(n, raw);
  return plan;
}

}  // namespace harbrook
