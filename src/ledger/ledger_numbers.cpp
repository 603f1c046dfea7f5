#include "ledger/ledger_numbers.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/errors.h"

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

double amount(const Json& value) {
  auto d = exact(value);
  if (!d || d->sign() < 0) throw ValidationError(kAmountInvalid);
  const double out = d->to_double();
  if (!std::isfinite(out)) throw ValidationError(kAmountInvalid);
  return out;
}

Decimal dec(double value) { return Decimal::from_double(value); }

std::optional<std::int64_t> whole_ms(double ms) {
  if (!(std::fabs(ms) < 0x1p63)) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::int64_t milliseconds(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_float()) return whole_ms(value.get<double>()).value_or(0);
  if (!value.is_string()) return 0;
  const std::string t = value.get<std::string>();
  if (t.empty() || t.size() > 18) return 0;
  std::int64_t out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + (c - '0');
  }
  return out;
}

void keep_newest(Json& array, size_t count) {
  if (!array.is_array() || array.size() <= count) return;
  array.erase(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(array.size() - count));
}

Json single_order_row(const Json& answer, const std::string& ord_id, const std::string& symbol) {
  const Json& data = member(answer, "data");
  if (!answer.is_object() || text(answer, "code") != "0" || !data.is_array() || data.size() != 1) return Json();
  const Json& row = data[0];
  if (!row.is_object() || text(row, "ordId") != ord_id || text(row, "instId") != symbol) return Json();
  return row;
}

}  // namespace harbrook::ledger
