#pragma once
// ManualReconciliation: the bottom layer of a trader. It owns the manual-close
// records (manual_reduction_guard, manual_adjustments, manual_fill_ids,
// manual_reconcile_after_ms) and the exact sizes of the active layers.
//
// This layer provides the layer-size view every other layer relies on, and the
// three reconciliation steps the position check runs, in this order:
//  reconcile_full_position_closes  an enrolled full-position take profit fired
//  reconcile_external_entries      verified manual openings become inventory
//  reconcile_manual_closes         verified manual closes come off the records
//
// Manual closes: a drop of the exchange position below what the records expect
// is taken off the records only when the fills history explains it exactly
// (inventory first, then parked cycles, then the newest layers), written as a
// plan (manual_reduction_guard) before any resting close order is cancelled or
// amended, and applied once every order is confirmed. Nothing is inferred.
//
// Records in the state file:
//  manual_reduction_guard (plan): actual and reductions {long, short}, fills
//    [{id "ordId:tradeId" or "full-close:algoId:ordId", ordId, side, size, ts}],
//    external_inventory, parked_cycles, completed_cycles and layer_sizes as they
//    will be, clear_exit, actions [{ordId, side, remaining (0 = cancel), role
//    parked|active|external, observed_filled/size/price, original_size,
//    filled, price, clOrdId, confirmed {state, sz, accFillSz}}], created_at,
//    source "full_position_take_profit" (optional).
//  manual_adjustments (newest 100): {at, reductions, remaining, fully_flat,
//    orders (ordId per fill), source}. manual_fill_ids: newest 2000 fill ids.
//  manual_reconcile_after_ms: fills older than this are never taken over.
//
// The operations it needs from the trader (state save, position reset, exit
// order forgetting and following) are virtual and implemented by SymbolTrader.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/decimal.h"
#include "ledger/trader_state.h"

namespace spdlog {
class logger;
}

namespace harbrook {

class ExchangeApi;

// Per-side quantities, always long then short.
struct SideAmounts {
  double long_side = 0;
  double short_side = 0;
  double& operator[](const std::string& side) { return side == "short" ? short_side : long_side; }
  double operator[](const std::string& side) const { return side == "short" ? short_side : long_side; }
};

inline constexpr const char* kLayerSizesInvalid = "策略剩余分层数量无效";

// Wall-clock epoch seconds with fractions.
double ledger_now();

class ManualReconciliation : public TraderState {
 public:
  virtual ~ManualReconciliation() = default;

  // Exact sizes of the active layers, oldest first: none when flat; the planned
  // sizes (layer_size of `sz` and each multiplier) when layer_sizes is null;
  // otherwise a copy of layer_sizes, which must hold layer_idx + 1 positive
  // quantities (ValidationError kLayerSizesInvalid).
  std::vector<double> active_layer_sizes() const;
  // Their exact decimal sum.
  double active_size() const;

  // New sizes after taking `reduction` off the newest layers first (exact
  // decimals); emptied trailing layers are dropped. ValidationError
  // "手动减仓超过可分配的策略数量" when the layers hold less.
  static std::vector<double> reduce_layers(const std::vector<double>& sizes, double reduction);

  // Sum of `pos` per posSide of the contract's position rows.
  static SideAmounts totals(const std::string& symbol, const Json& position_rows);

  // The three reconciliation steps run by the position check; each reports
  // whether it changed the records.
  bool reconcile_full_position_closes(const Json& position_rows);
  bool reconcile_external_entries(const Json& position_rows);
  bool reconcile_manual_closes(const Json& position_rows);
  // Completes a pending manual reduction plan, if any: every planned cancel or
  // amend is confirmed (sent at most once per pass; an order already at its
  // target counts as done, so a restart never repeats one), then the records
  // are applied and saved. When that save fails the trader's fields are put
  // back as they were, the plan still pending, and the error goes on.
  void _finish_manual_reduction();

  // The verified manual closing fills that explain `shortfalls` exactly, read
  // from the fills history (at most 10 pages of 100); fill records
  // {id, ordId, side, size, ts}.
  Json _verified_manual_closes(const SideAmounts& shortfalls);
  // The reduction plan for `fills` over copies of the records (inventory,
  // parked cycles, newest layers); reads every resting order it would adjust.
  Json _plan_manual_reduction(const SideAmounts& actual, const SideAmounts& reductions, const Json& fills);

  // Applies a completed plan (every action confirmed) to the trader's fields
  // and clears it; saves nothing.
  void _apply_manual_reduction(Json plan);

  // Proposal of verified external openings to enrol: {ledger, fill_ids,
  // actual}, or null for none (external_entries.cpp). A gap between `actual`
  // and `expected` is registered only when every external fill since the floor
  // has been read, each belongs to a complete ordinary order that is not the
  // engine's, and the fills explain the gap exactly; external closes met on
  // the way are attributed in time order (pending_close_allocation). Refusals
  // raise. A balanced contract is scanned at most every 30 s (monotonic clock)
  // and an unreadable or unfinished history then proposes nothing; a refusal
  // of its scan stands until the next scan (entry_scan_refusal). Changes
  // nothing of the trader but next_entry_scan_at. Virtual so that tests of
  // the registration step can stand in a proposal.
  virtual Json plan_external_entries(const SideAmounts& actual, const SideAmounts& expected);
  // The scan proper for the gap per side; `balanced`: the gap is within the
  // tolerance on both sides.
  Json _scan_external_entries(const SideAmounts& actual, const SideAmounts& expected,
                              const std::map<std::string, Decimal>& gaps, bool balanced);
  // Monotonic time before which a balanced contract is not scanned again;
  // memory only, 0 at start.
  double next_entry_scan_at = 0;
  // The refusal of the last scan of a balanced contract, empty when it had
  // none; memory only. Until the next scan is due it is raised again, so that
  // a contract a scan stopped stays stopped instead of passing the checks in
  // between and being stopped anew at every scan.
  std::string entry_scan_refusal;
  bool entry_scan_refusal_invalid = false;  // a validation error, else a conflict

  // Waits between exchange reads (0.3 s between guard confirmations, 0.1 s
  // between fills pages); a real sleep. Tests override it to record instead.
  virtual void _ledger_pause(double seconds);
  // Seconds on a monotonic clock (the entry scan's timer). Tests override it.
  virtual double _ledger_monotonic();

  // Current positions of the contract as rows (answer read through `rows`);
  // noted as the checked positions.
  Json _read_position_rows();
  // Notes position rows a check compares (checked_positions, with the time).
  void _note_checked_positions(const Json& positions);

  // Implemented by the trader.
  virtual void _save_strategy_state() = 0;
  virtual void _reset_position_state() = 0;
  virtual void _clear_pending_exit_order() = 0;
  // Follows the combined take-profit order; true when the pass must wait.
  virtual bool _sync_pending_exit_order() = 0;
  // Expected exchange position per side (CycleLedger).
  virtual SideAmounts expected_positions() = 0;

  // Exchange clients of the trader's account.
  std::shared_ptr<ExchangeApi> trade_api;
  std::shared_ptr<ExchangeApi> market_api;
  std::shared_ptr<ExchangeApi> account_api;
  // The orvo.trade logger (may be null in tests).
  std::shared_ptr<spdlog::logger> trade_log;
};

}  // namespace harbrook
