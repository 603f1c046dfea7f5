#pragma once
// run_backtest: the worker's traders over recorded history.
//
// The configuration is an orvo.json document or a configuration export (its
// `config`); every named contract trades with its configuration exactly as the
// worker would, except that its `entrading` switch is on (a named contract
// trades). The engine set (Flotilla) builds the traders over a ReplayExchange
// serving all three clients; the state document stays in memory, the loggers
// write nowhere and the replay's clock is the thread's clock for the run, so
// nothing of the installation (trading state, configuration, the exchange, the
// files of the account root) is read or written.
//
// One read is answered without the exchange: the ledger's scan for entries
// placed by someone else while the position is exactly as expected (in a
// replay there is no one else; see ReplayTrader in backtest.cpp).
//
// Each minute of the period: the replay walks the minute's price path, then
// every contract in the document's order gets its instrument check once and a
// decision pass (SymbolTrader::trade_logic), as the worker's visit would. A
// failed pass counts in `errors` and the run goes on, as in the worker.
//
// Refusals (BacktestRefusal, exit status 1 on the command line): a contract
// that the configuration does not list, that follows the analysis feed (there
// is no recorded analysis to replay), whose instrument fails the instrument
// check, or whose trader cannot be built; a period without candles.
//
// Summary counts per contract: `cycles` (new cycles opened), `take_profits`
// (closing orders that realised a profit, per layer or combined, against the
// layers they closed), `stop_losses` (stop-loss closes), `risk_locks` (risk
// locks set: the stop side's lock and the trading lock), `max_layers`,
// `max_notional` (both sides, at the minute's close), `orders` (orders
// placed), `fees` (paid, positive), `funding` (received, negative when paid),
// `gaps` (minutes carried at the last close).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtest/market_data.h"
#include "backtest/replay_exchange.h"
#include "core/json.h"

namespace harbrook::backtest {

class BacktestRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BacktestOptions {
  double balance = 10000;
  ReplayCosts costs;
  // Called now and then with (minutes done, minutes in all).
  std::function<void(size_t, size_t)> progress;
  // Set from elsewhere to stop the run early (its result says `cancelled`).
  const std::atomic<bool>* cancel = nullptr;
  // Equity samples kept for charts (evenly spaced; 0 keeps none).
  size_t curve_points = 0;
  // Runs the ledger's balanced scans of the fills history as the worker does
  // instead of answering them (see ReplayTrader in backtest.cpp); slow, for
  // the test that shows they change nothing.
  bool exact_ledger_scans = false;
};

struct SymbolSummary {
  int cycles = 0, take_profits = 0, stop_losses = 0, risk_locks = 0, max_layers = 0, orders = 0, gaps = 0,
      errors = 0;
  double max_notional = 0, fees = 0, funding = 0;
};

struct CurvePoint {
  std::int64_t ts = 0;
  double equity = 0, drawdown = 0;
  std::map<std::string, double> price, notional;
  std::map<std::string, int> layers;
};

struct BacktestResult {
  std::int64_t from = 0, to = 0;  // ms, the first minute and the end of the last
  double balance = 0, final_equity = 0, max_drawdown = 0;
  bool liquidated = false, cancelled = false;
  std::int64_t liquidated_at = 0;
  std::vector<std::string> symbols;  // in document order
  std::map<std::string, SymbolSummary> per_symbol;
  std::vector<ReplayOrder> orders;
  std::vector<CurvePoint> curve;
  size_t minutes = 0;
};

// The orvo.json form of a --config document (an export's `config`, else the
// document itself). Throws BacktestRefusal when it is neither.
Json configuration_of(const Json& document);

BacktestResult run_backtest(const Json& configuration, std::vector<MarketData> markets, const BacktestOptions& options);

// {"from", "to", "balance", "final_equity", "return", "max_drawdown",
//  "liquidated", "symbols": {S: {...}}}; times as ISO 8601 UTC.
Json summary_json(const BacktestResult& result);

// The orders as CSV: time,symbol,side,pos_side,ord_type,layer,size,price,
// fill_price,fee,pnl,state,cl_ord_id.
std::string orders_csv(const BacktestResult& result);

}  // namespace harbrook::backtest
