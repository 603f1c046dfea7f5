#pragma once
// Exact readings of ledger and exchange values (numbers or decimal texts) for
// the ledger's validations. Numbers are taken through their shortest text.
//
//  amount(v)        a cycle quantity: non-negative finite, else ValidationError
//                   "轮次数量无效，请核对状态"
//  dec(x)           the exact decimal of a double's shortest text
//  milliseconds(v)  an exchange time in ms from digits or a number; empty,
//                   malformed or out of range is 0
//  whole_ms(x)      a time in ms cut to a whole number; nullopt for NaN and for
//                   values beyond the 64-bit range (casting those is undefined)
//  keep_newest(a,n) drops the oldest entries of an array beyond n

#include <cstdint>
#include <optional>
#include <string>

#include "core/decimal.h"
#include "core/json.h"

namespace harbrook::ledger {

// The exact decimal of a number or a decimal text; nullopt for anything else
// (booleans, empty or malformed text, non-finite numbers).
std::optional<Decimal> exact(const Json& value);

// The value of `key` in `record`, or null.
const Json& member(const Json& record, const char* key);
std::string text(const Json& record, const char* key);

inline constexpr const char* kAmountInvalid = "轮次数量无效，请核对状态";
double amount(const Json& value);
Decimal dec(double value);
std::int64_t milliseconds(const Json& value);
std::optional<std::int64_t> whole_ms(double ms);
void keep_newest(Json& array, size_t count);

// The order's single row when an order read answers exactly that order of the
// contract; null otherwise.
Json single_order_row(const Json& answer, const std::string& ord_id, const std::string& symbol);

}  // namespace harbrook::ledger
