#pragma once
// Exact readings of ledger and exchange values (numbers or decimal texts) for
// the ledger's validations. Numbers are taken through their shortest text.

#include <optional>

#include "core/decimal.h"
#include "core/json.h"

namespace harbrook::ledger {

// The exact decimal of a number or a decimal text; nullopt for anything else
// (booleans, empty or malformed text, non-finite numbers).
std::optional<Decimal> exact(const Json& value);

// The value of `key` in `record`, or null.
const Json& member(const Json& record, const char* key);
std::string text(const Json& record, const char* key);

}  // namespace harbrook::ledger
