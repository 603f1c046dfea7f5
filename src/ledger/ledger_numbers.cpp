#include "ledger/ledger_numbers.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace harbrook::ledger {

std::optional<Decimal> exact(const Json& value) {
  if (value.is_number()) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::nullopt;
    return Decimal::parse(number_text(value));
  }
  if (value.is_string()) {
    const std::string t = value.get<std::string>();
    if (t.empty()) return std::nullopt;
    return Decimal::parse(t);
  }
  return std::nullopt;
}

const Json& member(const Json& record, const char* key) {
  static const Json kNull;
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

std::string text(const Json& record, const char* key) {
  const Json& v = member(record, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return number_text(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "";
}

}  // namespace harbrook::ledger
