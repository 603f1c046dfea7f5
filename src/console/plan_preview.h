#pragma once
// The martingale ladder as the trader will walk it, for the contract editor and
// the overview, computed with the trader's own plan derivation
// (derive_martingale_plan) and layer sizing (layer_size).
//
//  ladder_preview  from a per-contract configuration, the current price, the
//                  instrument record (ctVal, ctMult, lotSz, minSz; null when
//                  unknown) and the account equity (null when unknown): per
//                  layer the size, the adverse move and price that add it, the
//                  cumulative size, notional and margin at the leverage, the
//                  per-layer take-profit price; then the combined take-profit
//                  trigger and price after the last layer, and warnings when
//                  the worst case passes cwsx or the equity.
//  position_view   from a contract's state record and the configuration it
//                  trades with: average cost, the price that adds the next
//                  layer, the combined take-profit trigger and price (or the
//                  resting order's price), and the enrolled older inventory
//                  ({positions, orders, algos} counts) when the record has one.
//
// Both are pure: no file, no exchange. Configuration errors raise the
// validation messages of the plan.

#include "core/json.h"

namespace harbrook::console {

Json ladder_preview(const Json& symbol_config, double price, const Json& instrument, const Json& equity);

Json position_view(const Json& state_record, const Json& symbol_config);

}  // namespace harbrook::console
