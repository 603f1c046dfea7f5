#pragma once
// The martingale plan's module functions: layer multipliers, the fitting of the
// interval list to the layer count, the normalisation of direction and switch
// values as operators write them, and the configuration signature.
//
//  _gen_multipliers      start, start*k, start*k^2, ... in exact 28-digit decimals;
//                        every term must survive the round trip through a double
//                        (shortest text equal to the decimal term), else
//                        ValidationError "分层倍率超出当前策略可保存的数量精度".
//  _normalize_intervals  empty -> n times 0.003; longer -> first n; shorter ->
//                        padded with its last value.
//  _normalize_trade_mode "long" or "short" from texts (short/空/做空, long/多/做多),
//                        an integer reading of 2, else the default.
//  _normalize_bool       booleans as they are, switch words, integer readings,
//                        else the default.
//  _config_signature     the content signature of a configuration.
//  derive_martingale_plan  multipliers, intervals and tp_ratio of a per-contract
//                        configuration, as a trader derives its plan (the
//                        console's ladder preview uses the same function).

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook {

std::vector<double> _gen_multipliers(int n, double k, double start);
std::vector<double> _normalize_intervals(int n, const std::vector<double>& values);
std::string _normalize_trade_mode(const Json& value, const std::string& fallback = "long");
bool _normalize_bool(const Json& value, bool fallback = true);
std::string _config_signature(const Json& config);

// The integer reading of a value as an operator's tools would take it: numbers
// truncated toward zero, booleans as 0/1, texts holding a whole number (blanks
// around allowed). nullopt when there is none (null, fractional text, NaN...).
std::optional<long long> integer_reading(const Json& value);

// A configuration value read as a number: numbers as they are, booleans as 0/1,
// numeric texts parsed; `fallback` when the value is absent or null. Anything
// else raises ValidationError naming the key.
double config_number(const Json& object, const char* key, double fallback);

// An integer configuration value (`fallback` when absent or null); anything
// without an integer reading raises ValidationError naming the key.
int config_integer(const Json& object, const char* key, int fallback);
// A configuration array read as numbers (config_number rules per entry).
std::vector<double> number_list(const Json& values, const char* key);

struct MartingalePlan {
  std::vector<double> multipliers;  // one per layer
  std::vector<double> intervals;    // fitted to the layer count
  double tp_ratio = 0;
};
MartingalePlan derive_martingale_plan(const Json& config);

}  // namespace harbrook
