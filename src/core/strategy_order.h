#pragma once
// Recognising the strategy's own orders on the exchange.
//
// An order is ours when its client order id begins with "ORVO" (the engine's
// take-profit ids and the ledger's "ORVOR" cycle ids) or when its `tag` is the
// engine tag, which every order the engine places carries and which orders of
// earlier versions carry without an "ORVO" id.

#include "core/json.h"

namespace harbrook {

// The order tag sent with every strategy order: 16 letters and digits, the one
// place where its value is set.
inline constexpr const char kEngineTag[] = "HARBROOKENGINE01";

// REQUIRES: nothing; a record that is not an object is not a strategy order.
bool is_strategy_order(const Json& order);

}  // namespace harbrook
