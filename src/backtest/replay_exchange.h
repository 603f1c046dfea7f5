#pragma once
// ReplayExchange: OKX as a backtest's traders see it, in process, over
// recorded history. It implements ExchangeApi with OKX's envelopes, fields and
// error codes for what the trader and its ledger use, on one cross-margin
// trading account in hedge mode (long_short_mode) holding USDT.
//
// Time: the replay stands at one minute of history at a time (advance()); its
// clock (clock()) then reads that minute's last second, so the minute's candle
// is the forming one and its close is the current price.
//
// Within a minute the price walks open -> low -> high -> close when the candle
// rises (close >= open) and open -> high -> low -> close when it falls. At
// every point of the walk resting limit orders that the price reaches fill at
// their own price as maker, the funding due at that minute is charged, and the
// cross-margin account is checked for liquidation.
//
// Orders: market orders fill at once at the current price moved against the
// order by the slippage rate, paying the taker fee; a limit order that crosses
// the current price fills at once at that price as taker, else it rests.
// Sizes must be positive multiples of the instrument's lotSz and at least
// minSz, limit prices multiples of tickSz; closing more than the position
// holds is refused. Fees and funding are charged to the USDT cash balance;
// closing realises (exit - average) x size x ctVal x ctMult per side.
//
// Candles (market/candles): bars 1m, 3m, 5m, 15m, 30m, 1H built from the
// 1-minute candles up to the current minute (aligned to multiples of the bar
// from the epoch), newest first, the newest with confirm "0", at most `limit`
// rows (default 100, max 300).
//
// A dated future (an instrument with `expTime`) is delivered at the first
// minute at or after that time: its positions settle at the price then, its
// orders are cancelled and it takes no orders any more.
//
// Fills (trade/fills-history) are kept for three months, newest first, paged
// with `after` (a billId) like OKX.
//
// Liquidation: the account's equity (cash plus unrealised profit at the walk's
// price) against the maintenance margin, the sum over positions of notional x
// the instrument's maintenance-margin rate (its `mmr` field when the record has
// one, else half the initial margin at its maximum leverage: 1 / (2 x lever)).
// Once equity is below it every position is closed at that price and the run
// is marked liquidated; nothing trades after that.
//
// Not thread-safe: one replay serves one backtest's single thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backtest/market_data.h"
#include "core/clock.h"
#include "exchange/exchange_api.h"

namespace harbrook::backtest {

struct ReplayCosts {
  double maker_fee = 0.0002;
  double taker_fee = 0.0005;
  double slippage = 0;
};

// One order as the replay recorded it (for the run's order list).
struct ReplayOrder {
  std::int64_t time = 0;  // ms, when placed
  std::int64_t fill_time = 0;
  std::string inst_id, ord_id, cl_ord_id, side, pos_side, ord_type, state;
  double sz = 0, px = 0, fill_px = 0, fee = 0, pnl = 0;
  bool opening = false;
  // The layer it opened (0 first) or closed (the newest one), counted in the
  // position's fills; -1 when it closed more than one layer.
  int layer = -1;
};

class ReplayExchange : public ExchangeApi {
 public:
  ReplayExchange(std::vector<MarketData> markets, double balance, ReplayCosts costs);
  ~ReplayExchange() override;

  // Moves to minute `index` of the common minute grid (every market's candles
  // are dense over the same minutes) and walks its price path.
  void advance(size_t index);
  size_t minutes() const { return minutes_; }
  std::int64_t minute_ts(size_t index) const;
  const Clock& clock() const;

  // --- the account, for the run's summary ---
  double cash() const;
  double equity() const;                              // at current prices
  double notional(const std::string& inst_id) const;  // both sides, at current price
  double price(const std::string& inst_id) const;
  bool liquidated() const;
  std::int64_t liquidated_at() const;
  double fees(const std::string& inst_id) const;
  double funding(const std::string& inst_id) const;
  const std::vector<ReplayOrder>& orders() const;

  // --- ExchangeApi ---
  Json place_order(const Json& params) override;
  Json get_order(const Json& params) override;
  Json cancel_order(const Json& params) override;
  Json amend_order(const Json& params) override;
  Json pending_orders(const Json& params) override;
  Json pending_algo_orders(const Json& params) override;
  Json get_algo_order(const Json& params) override;
  Json positions(const Json& params) override;
  Json positions_history(const Json& params) override;
  Json bills_archive(const Json& params) override;
  Json withdrawal_history(const Json& params) override;
  Json trading_balance(const Json& params) override;
  Json account_config(const Json& params) override;
  Json get_leverage(const Json& params) override;
  Json set_leverage(const Json& params) override;
  Json fills_history(const Json& params) override;
  Json funding_balances(const Json& params) override;
  Json instruments(const Json& params) override;
  Json candlesticks(const Json& params) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t minutes_ = 0;
};

}  // namespace harbrook::backtest
