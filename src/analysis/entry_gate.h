#pragma once
// entry_permission: asked by a trader before every new cycle and every added
// layer. Answers "" when the entry may go ahead, else the reason it may not.
// Exits are never asked, so positions already held keep being managed.
//
// A contract that does not follow the analysis (analysis_source absent or
// "manual") is always allowed. For one that does ("ai"), the snapshot must be
// available and fresh, the contract's recommendation valid, its layer count the
// configured one, the analysed ticker at most 300 s old, and the price on the
// side's own half of the midpoint: longs at or below it, shorts at or above it.
// Any failure to establish that refuses the entry; nothing here throws.

#include <string>

#include "core/json.h"

namespace harbrook::analysis {

class Source;

inline constexpr const char* kGateUnavailable = "AI 分析不可用，暂停新开和加仓；已有仓位继续管理";

// `symbol_config` is the trader's pending configuration if it has one, else its
// active one; `side` is "long" or "short"; `price` the last price.
std::string entry_permission(const Source& source, const std::string& inst_id, const Json& symbol_config,
                             const std::string& side, double price);

}  // namespace harbrook::analysis
