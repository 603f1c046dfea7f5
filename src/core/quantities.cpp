#include "core/quantities.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook {

namespace {

// The text a value would show as: numbers in their shortest round-trip form,
// texts as written; anything else cannot be a decimal.
std::optional<std::string> value_text(const Json& value) {
  if (value.is_number()) return number_text(value);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// A decimal that must survive being stored as a double, or `message`.
double exact_double(const Decimal& value, const char* message) {
  if (!value.exact_as_double()) throw ValidationError(message);
  return value.to_double();
}

}  // namespace

Decimal positive_decimal(const Json& value) {
  if (value.is_boolean()) throw ValidationError("布尔值不是数量");
  std::optional<std::string> text = value_text(value);
  if (text) {
    if (std::optional<Decimal> parsed = Decimal::parse(*text)) {
      if (parsed->sign() <= 0) throw ValidationError("数量必须是正的有限数值");
      return *parsed;
    }
    if (Decimal::is_non_finite_text(*text)) throw ValidationError("数量必须是正的有限数值");
  }
  throw ValidationError("数量格式无效");
}

// OKX takes `sz` as the plain number: "1", never "1.0".
std::string quantity_text(const Json& value) { return positive_decimal(value).normalized().plain_text(); }

double layer_size(const Json& base, const Json& multiplier, const Json& instrument) {
  Decimal size = positive_decimal(base) * positive_decimal(multiplier);
  if (!instrument.is_null()) {
    static const Json kMissing;
    auto field = [&](const char* key) -> const Json& {
      if (!instrument.is_object()) return kMissing;
      auto it = instrument.find(key);
      return it == instrument.end() ? kMissing : *it;
    };
    Decimal lot = positive_decimal(field("lotSz"));
    Decimal minimum = positive_decimal(field("minSz"));
    if (size < minimum || !size.is_multiple_of(lot)) {
      throw ValidationError("层下单量 " + size.text() + " 不满足 lotSz=" + lot.text() + " / minSz=" + minimum.text());
    }
  }
  return exact_double(size, "层下单量超出当前策略可保存的数量精度");
}

double fit_entry_size(const Json& planned, const Json& remaining, const Json& notional_per_contract,
                      const Json& lot, const Json& minimum) {
  Decimal planned_size = positive_decimal(planned);
  Decimal unit = positive_decimal(notional_per_contract);
  Decimal lot_size = positive_decimal(lot);
  Decimal minimum_size = positive_decimal(minimum);

  std::optional<std::string> text = value_text(remaining);
  std::optional<Decimal> room = text ? Decimal::parse(*text) : std::nullopt;
  if (!room) throw ValidationError("剩余名义额度无效");
  if (room->sign() <= 0) return 0;

  Decimal size = std::min(planned_size, *room / unit);
  // Floored exactly (not through a rounded quotient), so the result can never
  // exceed the planned size or the room.
  size = size.floor_to_multiple(lot_size);
  if (size < minimum_size) return 0;
  return exact_double(size, "缩量结果超出当前策略可保存的数量精度");
}

bool same_quantity(double a, double b) { return std::fabs(a - b) <= kQuantityTolerance; }

bool same_quantity(const Decimal& a, const Decimal& b) {
  static const Decimal kTolerance = *Decimal::parse("0.00000001");
  return (a - b).abs() <= kTolerance;
}

}  // namespace harbrook
