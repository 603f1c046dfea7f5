#pragma once
// CycleLedger: the bookkeeping layer between the trader and its manual-close
// records. It owns parked_cycles, completed_cycles and execution_guard (held in
// TraderState) and, in memory only, the confirmed fill price of the last guarded
// market order.
//
// Derived properties every other layer consults:
//  rollover_enabled            configuration rollover_on_tp is exactly true
//  external_inventory_enabled  an inventory ledger is present
//  guarded_inventory           rollover, shrink_to_limit exactly true, parked
//                              cycles, an inventory ledger, manual adjustments or
//                              a pending manual reduction plan
//  has_exposure                in position, parked cycles, an execution guard or
//                              an inventory ledger
//
// Parked cycles keep an older cycle's combined take-profit order working while
// a new cycle runs (rollover_on_tp). The position check compares the exchange
// with active layers + parked remainders + enrolled inventory and stops the
// contract on any difference or on an engine order no record knows. Guarded
// market orders are written to the state file (execution_guard, "ORVOR" id)
// before they are sent, confirmed fully filled from the exchange, and cleared
// only after the trader's own save; a guard left behind blocks the contract
// until an operator repairs the state file. Every failure raises with the
// user-facing message and leaves the saved records as they were.
//
// Records in the state file:
//  parked cycle (parked_cycles, oldest first; completed_cycles keeps the newest
//    100): ordId, clOrdId, side (the position side it closes), size, filled,
//    price, created_at, remaining = max(0, size - filled), state (live,
//    partially_filled, filled, canceled, mmp_canceled), updated_at,
//    next_entry_at = created_at + sjjg, manual_reduced (optional).
//  execution guard, market order: clOrdId ("ORVOR" + 24 hex digits), action,
//    side, posSide, size, created_at; then ordId once accepted, and state and
//    filled at each read. Take-profit shape (written by the trader): kind
//    "limit_tp", clOrdId, side, posSide, size, price, created_at.
//
// Exchange reads: get order, positions and pending orders; the reconciliation
// steps it runs may cancel or amend resting close orders (manual_reconciliation.h).

#include <optional>

#include "ledger/manual_reconciliation.h"

namespace harbrook {

class CycleLedger : public ManualReconciliation {
 public:
  bool rollover_enabled() const;
  bool external_inventory_enabled() const;
  bool guarded_inventory() const;
  bool has_exposure() const;

  void sync_parked_cycles();
  void check_cycle_positions();
  SideAmounts expected_positions() override;
  // `positions`: position rows; `orders`: order rows, or null for no order check.
  void reconcile_cycles(const Json& positions, const Json& orders);

  // Guarded market orders: begin before sending (adds clOrdId and stpMode to
  // `order`, which the caller then sends unchanged), confirm with the answer,
  // commit after the trader's own bookkeeping was saved.
  void begin_cycle_execution(const std::string& action, Json& order);
  void confirm_cycle_execution(const Json& answer);
  void commit_cycle_execution();
  // One confirmation read by client id: the order's row, or nothing while it
  // is not yet visible (also for a lost or malformed answer).
  std::optional<Json> confirmation_row(const std::string& cl_ord_id);

  // The parked cycle `cycle` as its take-profit order now stands on the
  // exchange (ordId, filled, created_at, remaining, state, updated_at renewed).
  Json _read_cycle_order(const Json& cycle);
  // Raises "存在未登记到轮次的委托，请先对账" for a strategy order of the
  // contract in `orders` whose ordId no record knows.
  void _check_registered_orders(const Json& orders) const;

  // Average fill price of the last confirmed guarded market order; null after a
  // guard is begun until its fill is confirmed.
  std::optional<double> confirmed_fill_price;
};

}  // namespace harbrook
