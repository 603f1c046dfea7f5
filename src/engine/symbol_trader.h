#pragma once
// SymbolTrader: the martingale trader of one contract (top of the trader's class
// tree SymbolTrader -> CycleLedger -> ManualReconciliation -> TraderState).
//
// Construction sets the fields, derives the plan from a private deep copy of the
// per-contract configuration and loads the contract's saved state; any error
// there fails the construction (the engine set then creates no trader).
//
//  _build_martingale_vectors  derives multipliers, intervals, tp_ratio and the
//                             thresholds from `config` (all or nothing).
//  update_config              applies a newer configuration: whole when idle;
//                             under an open cycle only entrading, cwsx, zy,
//                             martingale.tp_ratio, same-length intervals and
//                             rollover_on_tp, the rest waiting in pending_config.
//                             A failed save under an open cycle restores the
//                             trader exactly and re-raises.
//  _load_strategy_state / _save_strategy_state: the contract's record in the
//                             state file (strategy_state.h).
//
// Not thread-safe: one trader is used by one thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "engine/engine_context.h"
#include "exchange/exchange_api.h"
#include "ledger/cycle_ledger.h"

namespace harbrook {

struct ExchangeClients {
  std::shared_ptr<ExchangeApi> trade_api;
  std::shared_ptr<ExchangeApi> market_api;
  std::shared_ptr<ExchangeApi> account_api;
};

class SymbolTrader : public CycleLedger {
 public:
  // REQUIRES: `context` outlives the trader.
  SymbolTrader(const EngineContext& context, std::string symbol, const Json& config, ExchangeClients clients);

  void _build_martingale_vectors();
  void update_config(const Json& new_config);
  void _reset_position_state() override;
  bool _same_range_config(const Json& saved) const;

  void _load_strategy_state();
  void _save_strategy_state() override;
  // The record this trader writes into symbol_states (36 members, fixed order).
  Json state_record() const;

  void _clear_pending_exit_order() override;
  bool _has_pending_exit_order() const;

  // In position, or pausing before the next cycle.
  bool cycle_active() const;

  const EngineContext& context() const { return context_; }

  std::shared_ptr<ExchangeApi> trade_api;
  std::shared_ptr<ExchangeApi> market_api;
  std::shared_ptr<ExchangeApi> account_api;

  // Called with the trader before every entry order (leverage control's ensure).
  std::function<std::optional<double>(SymbolTrader&)> entry_leverage_check;

 private:
  const EngineContext& context_;
};

}  // namespace harbrook
