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
// Trading (one decision pass per worker loop, trade_logic):
//  order execution   every order goes through _place_order with the engine tag;
//                    layers change only after an accepted (and, when guarded,
//                    confirmed) answer; the combined take-profit order is
//                    placed, followed, cancelled and cleared here.
//  risk controls     the exchange's actual position (never cached), the
//                    position limit cwsx, the stop loss and its risk locks,
//                    manual-flat detection, throttled log lines.
//  decision cycle    candles 3m then 15m, direction by range or analysis
//                    midpoint, then at most one trading action per pass.
//
// Not thread-safe: one trader is used by one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

  // A contract that left orvo.json while it still has exposure keeps managing
  // its exits but never opens or adds again: entrading stays false whatever
  // configuration is applied later (its pending one included) until the
  // contract is listed again (reinstate). Memory only.
  void retire();
  void reinstate();
  bool retired() const { return retired_; }
  void _reset_position_state() override;
  bool _same_range_config(const Json& saved) const;

  void _load_strategy_state();
  void _save_strategy_state() override;
  // The record this trader writes into symbol_states (36 members, fixed order),
  // `updated_at` now or the given time.
  Json state_record() const;
  Json state_record(double now) const;
  // write_json's text of state_record(now) at `depth`, formed straight from
  // the fields (nothing copied); JsonError for a non-finite number.
  void append_state_record(std::string& out, int depth, double now) const;

  void _clear_pending_exit_order() override;
  bool _has_pending_exit_order() const;

  // --- Order execution and exit orders (order_execution.cpp, exit_order.cpp) ---
  // The only path to place an order: inventory check, stpMode, execution guard.
  Json _place_order(const std::string& action, const std::string& inst_id, Json order);
  void _ensure_order_ok(const Json& answer, const std::string& action) const;
  // "ORVO" + purpose + first 8 letters/digits of the contract (upper case) +
  // epoch milliseconds mod 10^12; at most 32 characters.
  std::string _make_client_order_id(const std::string& purpose, std::int64_t now_ms) const;
  std::string _make_client_order_id(const std::string& purpose) const;
  bool _open_layer(int layer, double base_size, const std::optional<std::string>& side = std::nullopt);
  void _close_layer(int layer, double base_size);
  void _close_all_layers(double base_size, const std::string& reason);
  // `price` is rounded to jgjd decimals; the order carries it in positional
  // text. An unguarded trader records the order under its client id (saved)
  // before sending it.
  void _place_take_profit_all(const std::string& side, double price, double size);
  double _avg_cost() const;
  Json _query_pending_exit_order();
  // Adopts an order recorded only under its client id once the exchange shows
  // it, and forgets it once the exchange answers that it does not exist.
  bool _sync_pending_exit_order() override;
  // True when no order remains recorded. What the order filled comes off the
  // layers first; an order found filled in full ends the cycle as a take
  // profit (pausing sjjg), which leaves the trader flat.
  bool _cancel_pending_exit_order(const std::string& reason);
  void _reset_after_exit(double pause_seconds = 0);

  // --- Risk controls (risk_controls.cpp) ---
  struct PositionSnapshot {
    double pos = 0;
    double notional = 0;
  };
  std::optional<PositionSnapshot> _get_actual_position_snapshot(const std::string& side);
  std::optional<double> _get_actual_position_size(const std::string& side);
  double _position_unit_notional(const std::optional<PositionSnapshot>& snapshot, double price) const;
  bool _would_exceed_position_limit(const std::string& side, double size, double price);
  double _entry_size(const std::string& side, double planned, double price);
  bool _stop_price_hit(const std::string& side, double price) const;
  bool _stop_blocked(const std::string& side) const;
  bool _entry_blocked_by_stop(const std::string& side, double price) const;
  std::pair<bool, std::optional<PositionSnapshot>> _stop_position_ready(
      const std::string& side, double price, std::optional<PositionSnapshot> snapshot);
  bool _handle_stop_loss(double price, double base_size);
  bool _handle_manual_flat();
  void _close_position_size(const std::string& side, double size, const std::string& reason);
  void _set_stop_block(const std::string& side, double price, const std::string& reason);
  void _set_stop_trade_block(const std::string& side, double price, double notional);
  // Writes `message` (info) unless the key wrote the same event less than
  // `period_seconds` ago; log: "trade", "stop" or empty (by key family).
  void _log_throttled(const std::string& key, const std::string& message, double period_seconds = 60,
                      const std::string& log = "", const std::string& event = "");
  // Lenient number: null, empty text or an unreadable value give `fallback`.
  static double _safe_float(const Json& value, double fallback);
  // Monotonic seconds for the throttle; null = the steady clock (tests set it).
  std::function<double()> throttle_clock;

  // --- Decision cycle (decision_cycle.cpp) ---
  // One decision pass. Preparation errors propagate; errors of the trading
  // section are caught into last_error and the logs.
  void trade_logic();
  // The candle table oldest first (per row its time and its open, high, low
  // and close, nullopt where unreadable; rows without a close are left out),
  // or nullopt after recording last_error; sets last_price from the newest
  // close.
  std::optional<std::vector<CandleRow>> update_kline(const std::string& period);
  void _refresh_trade_mode(double price);
  void _set_trade_mode(const std::string& direction, double price, const std::string& reason);

  // In position, or pausing before the next cycle.
  bool cycle_active() const;

  const EngineContext& context() const { return context_; }

  // Called with the trader before every entry order (leverage control's ensure).
  std::function<std::optional<double>(SymbolTrader&)> entry_leverage_check;

 private:
  const EngineContext& context_;
  bool retired_ = false;

  // Risk controls: per throttle key, the time and event of its last line
  // (memory only).
  struct ThrottleMark {
    double at = 0;
    std::string event;
  };
  std::map<std::string, ThrottleMark> throttle_marks_;

  // The combined take-profit order as the exchange answered for it: the order
  // record, or null; `absent` when the exchange said it has no such order.
  struct ExitOrderRead {
    Json order;
    bool absent = false;
  };
  ExitOrderRead _read_pending_exit_order();
  // The order's filled amount, after checking that it is still the recorded
  // order; raises when it is not.
  double _check_pending_exit_order(const Json& order) const;
  void _take_exit_fill_off_layers(double filled);
  void _end_cycle_by_exit_fill();
};

}  // namespace harbrook
