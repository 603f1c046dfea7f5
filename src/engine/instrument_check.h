#pragma once
// The instrument check of a trader: before an active trader trades, its
// contract's instrument record must be a live linear contract with a face
// value, of the type its name says, not expired, whose lot and minimum rules
// fit every layer of the plan and whose tick divides the price step of jgjd.
// validate_instrument raises ConflictError naming the contract, else stores
// the record as the trader's `instrument`.

#include "core/json.h"
#include "engine/symbol_trader.h"

namespace harbrook {

void validate_instrument(SymbolTrader& trader, const Json& record);

}  // namespace harbrook
