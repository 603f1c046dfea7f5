#pragma once
// The range-analysis feed's snapshot and the per-contract parameters drawn from
// it. Nothing from the feed may steer trading unless the whole snapshot is fresh
// and well formed and the contract's parameters pass these checks.
//
// Every failure is a ValidationError carrying the user-facing message; nothing
// here has side effects. Times are epoch seconds.
//
//  validate_snapshot(doc, now)    the document itself, checked in a fixed order:
//                                 version, timestamps, their freshness, structure
//  parameters(value, extended)    {dkcs, kdjgd, kdjgu, zsd, zsk} and, when the
//                                 extended members are required or present, zy and
//                                 martingale {n, intervals, tp_ratio}
//  recommendation(snapshot, id)   the contract's parameters plus ai_midpoint, the
//                                 direction following the analysed price
//  apply_parameters(cfg, params)  a copy of the per-contract configuration with the
//                                 analysis-owned fields replaced; sizes, switches,
//                                 layer count and leverage are never touched
//  midpoint_direction(price, mid, previous)   below the midpoint long, above short

#include <string>

#include "core/json.h"

namespace harbrook::analysis {

// Schema versions whose contracts must carry layer parameters.
bool extended_schema(const Json& snapshot);

const Json& validate_snapshot(const Json& document, double now);
const Json& validate_snapshot(const Json& document);  // now = the wall clock

Json parameters(const Json& value, bool require_extended = false);
Json recommendation(const Json& snapshot, const std::string& inst_id);
Json apply_parameters(const Json& symbol_config, const Json& analysis);
std::string midpoint_direction(double price, const Json& midpoint, const std::string& previous = "long");

}  // namespace harbrook::analysis
