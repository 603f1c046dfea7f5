#pragma once
// Order quantities: exact decimals made from the shortest text of a number
// (0.1 is exactly one tenth) or from the exchange's decimal texts, and the two
// sizing rules of the engine. Every failure is a ValidationError carrying the
// user-facing message; nothing here rounds a size silently.
//
//  positive_decimal(v)   the exact decimal of a positive finite number or text
//  quantity_text(v)      that decimal in plain positional text, for `sz` fields
//  layer_size(...)       base size x multiplier, checked against lot and minimum
//  fit_entry_size(...)   the largest lot multiple that fits a remaining notional
//  same_quantity(a, b)   contract quantities differing by at most 1e-08 are equal

#include <string>

#include "core/decimal.h"
#include "core/json.h"

namespace harbrook {

// Tolerance under which two contract quantities count as the same.
inline constexpr double kQuantityTolerance = 1e-08;

// Booleans: "布尔值不是数量"; texts that are not decimals: "数量格式无效";
// NaN, infinities, zero and negatives: "数量必须是正的有限数值".
Decimal positive_decimal(const Json& value);

// 1e-08 -> "0.00000001", 2 -> "2", 100.0 -> "100.0" (digits kept as given).
std::string quantity_text(const Json& value);

// positive_decimal(base) * positive_decimal(multiplier) as a double that reads
// back exactly. With an instrument record (an object with lotSz and minSz; pass
// null for none) the size must be at least minSz and a whole multiple of lotSz.
double layer_size(const Json& base, const Json& multiplier, const Json& instrument);

// min(planned, remaining / notional_per_contract) floored to a multiple of
// `lot`; 0 when the remaining notional is not positive or the result is below
// `minimum`. Never above `planned` nor above the remaining notional.
double fit_entry_size(const Json& planned, const Json& remaining, const Json& notional_per_contract,
                      const Json& lot, const Json& minimum);

// |a - b| <= 1e-08.
bool same_quantity(double a, double b);
bool same_quantity(const Decimal& a, const Decimal& b);

}  // namespace harbrook
