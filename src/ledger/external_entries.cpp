// Registering verified external openings as inventory. Deciding which openings
// qualify is plan_external_entries' business (a proposal {ledger, fill_ids,
// actual}); this step re-reads the position, stores the proposal and remembers
// its fills, or puts everything back when the save fails.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "ledger/ledger_numbers.h"
#include "ledger/manual_reconciliation.h"

namespace harbrook {

using ledger::member;

namespace {

constexpr size_t kFillIdsKept = 2000;

}  // namespace

bool ManualReconciliation::reconcile_external_entries(const Json& position_rows) {
  if (!execution_guard.is_null() || !manual_reduction_guard.is_null()) return false;
  const SideAmounts actual = totals(symbol, position_rows);
  const Json proposal = plan_external_entries(actual, expected_positions());
  if (proposal.is_null()) return false;

  const SideAmounts again = totals(symbol, _read_position_rows());
  if (!same_quantity(again.long_side, actual.long_side) || !same_quantity(again.short_side, actual.short_side)) {
    throw ConflictError(symbol + " 登记外部增仓时实际仓位再次变化，请等待重新核对");
  }

  const Json old_inventory = external_inventory;
  const Json old_fill_ids = manual_fill_ids;
  external_inventory = proposal["ledger"];
  for (const Json& id : member(proposal, "fill_ids")) manual_fill_ids.push_back(id);
  ledger::keep_newest(manual_fill_ids, kFillIdsKept);
  try {
    _save_strategy_state();
  } catch (...) {
    external_inventory = old_inventory;
    manual_fill_ids = old_fill_ids;
    throw;
  }
  if (trade_log) {
    const Json& events = member(external_inventory, "entry_adjustments");
    const Json additions = events.is_array() && !events.empty() ? member(events.back(), "additions") : Json();
    log_warning(*trade_log, fmt::format("{} 已按完整成交记录将外部增仓 {} 登记到旧仓；策略分层保持不变", symbol,
                                        inline_json(additions)));
  }
  return true;
}

}  // namespace harbrook
