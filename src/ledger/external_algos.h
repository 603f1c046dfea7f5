#pragma once
// Enrolled conditional take-profit orders (the ledger's `algos`, versions 2 and
// 3): their normalised definition, the identity of the ordinary orders they
// create when triggered, and the validation of the ledger's conditional part.
//
//  definition(row, symbol)  every kept field as text, sz/tpTriggerPx/tpOrdPx as
//                           normalised decimals (0.500 -> 0.5, 100 -> 1E+2);
//                           raises the "{symbol}：旧条件..." messages.
//  child_identity(order, algo, symbol)  an ordinary order may be its child.
//  validate_algos(ledger, symbol)       the rules on records, children and the
//                           close quantity reserved per side.

#include <string>

#include "core/json.h"

namespace harbrook {

Json definition(const Json& row, const std::string& symbol);
void child_identity(const Json& order, const Json& algo, const std::string& symbol);
void validate_algos(const Json& ledger, const std::string& symbol);

// The scientific text of a decimal text with trailing zeros removed; empty
// text when `text` is not a decimal number.
std::string normalized_decimal_text(const std::string& text);

}  // namespace harbrook
