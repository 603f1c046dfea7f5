#pragma once
// The contract editor's rules, applied before a per-contract configuration is
// stored by the write path.
//
//  editor_config    Plus / Pro normalisation of an incoming configuration
//                   against the previous one (null for a new contract): keeps
//                   the stored leverage, locks shrink_to_limit, htxx and xs1,
//                   and in Plus mode disables the switching band and the stop
//                   loss against the configured direction.
//  analysis_config  the analysis source: "ai" takes the analysis-owned fields
//                   from the range analysis and Pro mode; "manual" drops
//                   ai_midpoint. `snapshot` is asked for only when needed.
//  check_new_symbol_keys / check_edited_symbol_keys   the key sets the editor
//                   accepts when adding and when editing a contract.
//
// All refusals are ValidationErrors with the console's messages.

#include <functional>
#include <string>

#include "core/json.h"

namespace harbrook::console {

Json editor_config(const Json& incoming, const Json& previous);

struct AnalysisContext {
  // The worker's telemetry (for its capabilities) and whether it runs.
  const Json* telemetry = nullptr;
  bool worker_running = false;
  // The analysis snapshot; throws the source's errors.
  std::function<Json()> snapshot;
};
Json analysis_config(const Json& incoming, const std::string& symbol, const AnalysisContext& context);

void check_new_symbol_keys(const Json& config);
void check_edited_symbol_keys(const Json& config, const Json& stored);

}  // namespace harbrook::console
