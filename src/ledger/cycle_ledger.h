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

#include <optional>

#include "ledger/manual_reconciliation.h"

namespace harbrook {

class CycleLedger : public ManualReconciliation {
 public:
  bool rollover_enabled() const;
  bool external_inventory_enabled() const;
  bool guarded_inventory() const;
  bool has_exposure() const;

  // Average fill price of the last confirmed guarded market order; null after a
  // guard is begun until its fill is confirmed.
  std::optional<double> confirmed_fill_price;
};

}  // namespace harbrook
