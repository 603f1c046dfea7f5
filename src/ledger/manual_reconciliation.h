#pragma once
// ManualReconciliation: the bottom layer of a trader. It owns the manual-close
// records (manual_reduction_guard, manual_adjustments, manual_fill_ids,
// manual_reconcile_after_ms) and the exact sizes of the active layers.
//
// This layer provides the layer-size view every other layer relies on; the
// fills-history reconciliation that grows it is built on these fields.
//
// The operations it needs from the trader (state save, position reset, exit
// order forgetting) are virtual and implemented by SymbolTrader.

#include <vector>

#include "ledger/trader_state.h"

namespace harbrook {

inline constexpr const char* kLayerSizesInvalid = "策略剩余分层数量无效";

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

  // Implemented by the trader.
  virtual void _save_strategy_state() = 0;
  virtual void _reset_position_state() = 0;
  virtual void _clear_pending_exit_order() = 0;
};

}  // namespace harbrook
