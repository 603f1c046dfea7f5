#pragma once
// Helpers of the trader's decision pass (SymbolTrader::trade_logic).
//
//  round_price(value, decimals)  the nearest value with `decimals` fractional
//      digits (clamped to 0..17), exact halves to the even digit; rounds the
//      double's exact binary value, so 95.31349999999999 gives 95.31.

namespace harbrook {

double round_price(double value, int decimals);

}  // namespace harbrook
