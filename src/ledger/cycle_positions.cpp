// The position check: the exchange must show exactly what the records expect,
// after the reconciliation steps have taken verified outside changes into the
// records. Inventory changes made during the check only stick when the whole
// check passes.

#include <nlohmann/json.hpp>

#include "core/contract_id.h"
#include "core/errors.h"
#include "exchange/exchange_api.h"
#include "ledger/cycle_ledger.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"

namespace harbrook {

using ledger::member;
using ledger::text;

namespace {

// One full exchange page of pending orders cannot be shown to be complete.
constexpr size_t kFullOrderPage = 100;

}  // namespace

void CycleLedger::check_cycle_positions() {
  Json fallback = external_inventory;
  const Json filter{{"instType", instrument_type(Json(symbol))}, {"instId", symbol}};
  auto list_orders = [&](const char* incomplete) {
    Json orders = rows(trade_api->pending_orders(filter));
    if (orders.size() >= kFullOrderPage) throw ConflictError(incomplete);
    return orders;
  };
  try {
    const bool with_ledger = !external_inventory.is_null();
    if (with_ledger) external_inventory = sync(external_inventory, symbol, *trade_api);

    const Json answer = account_api->positions(filter);
    if (!answer.is_object() || text(answer, "code") != "0" || !member(answer, "data").is_array()) {
      throw ConflictError("无法核对轮次实际仓位，暂停本轮交易");
    }
    Json positions = answer["data"];
    _note_checked_positions(positions);

    Json orders;  // null: no order check
    if (with_ledger) {
      orders = list_orders("委托列表不完整，暂停新策略");
      _check_registered_orders(orders);
    }

    if (reconcile_full_position_closes(positions)) {
      fallback = external_inventory;
      positions = _read_position_rows();
      orders = list_orders("整仓止盈后的委托列表不完整");
    }
    if (reconcile_external_entries(positions)) {
      fallback = external_inventory;
      positions = _read_position_rows();
    }
    if (reconcile_manual_closes(positions)) {
      fallback = external_inventory;
      positions = _read_position_rows();
      if (!orders.is_null()) orders = list_orders("手动减仓后的委托列表不完整");
    }

    reconcile_cycles(positions, orders);
    if (!external_inventory.is_null() && external_inventory != fallback) _save_strategy_state();
  } catch (...) {
    // A pending plan was saved against the current ledger; it must stay with it.
    if (manual_reduction_guard.is_null()) external_inventory = fallback;
    throw;
  }
}

}  // namespace harbrook
