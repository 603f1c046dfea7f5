#pragma once
// Contract parameters as a transferable document: the export document
// ("Harbrook.symbols", schema 1), the reading of an imported text and the
// per-contract import plan against the current configuration.
//
// A transfer carries parameters only: never credentials, state, the
// momentum-internal fields htxx and xs1, nor the analysis midpoint; an import
// never switches a contract on and never turns the analysis feed on.
//
//  export_document  the export of a (validated) configuration
//  parse_document   the `text` of an import request: an export document or a
//                   bare configuration, answered as the configuration
//                   {symbol_delay?, symbols}
//  diff_values      change records {field, before, after} of two records,
//                   nested keys joined by "."; arrays compare whole
//  build_plan       the plan and the candidate document
//
// Every refusal is a ValidationError with the console's message.

#include <string>

#include <nlohmann/json.hpp>  // ImportPlan holds Json values

#include "core/json.h"

namespace harbrook::console {

inline constexpr size_t kTransferMaxBytes = 1048576;
inline constexpr size_t kTransferMaxSymbols = 500;

// `exported_at` is epoch seconds; written in UTC with the offset "+00:00".
Json export_document(const Json& config, const std::string& account_label, double exported_at);

Json parse_document(const Json& text);

Json diff_values(const Json& before, const Json& after, const std::string& prefix = "");

// Whether two JSON values are equal, object keys compared regardless of order.
bool same_value(const Json& a, const Json& b);

struct ImportPlan {
  Json candidate;  // the whole new configuration document
  // rows, counts, settings, changed, preserved_symbols
  Json plan;
};
// `existing` is "update" or "skip", `apply_settings` a boolean (else
// "导入选项无效").
ImportPlan build_plan(const Json& imported, const Json& current, const Json& existing, const Json& apply_settings);

}  // namespace harbrook::console
