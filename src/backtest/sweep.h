#pragma once
// A parameter sweep: one backtest per combination of up to three parameters of
// one contract's configuration, run in parallel, each on its own thread with
// its own replay (the traders of one run never meet another run's).
//
// A parameter is a key path of the contract's configuration ("zy", "sz",
// "martingale.k", "martingale.n", "martingale.tp_ratio", ...) with a list of
// values; "martingale.intervals" takes factors that scale every interval.
// Setting martingale.n keeps the intervals' count in step (the last interval
// repeats, or the list is cut). At most 256 combinations.
//
// A combination that the backtest refuses (an invalid configuration) keeps its
// row with the refusal as `error`. The Pareto front is the rows no other row
// beats on both return (higher) and max_drawdown (lower).

#include <atomic>
#include <string>
#include <vector>

#include "backtest/backtest.h"

namespace harbrook::backtest {

inline constexpr size_t kMaxSweepParameters = 3;
inline constexpr size_t kMaxSweepCombinations = 256;

struct SweepParameter {
  std::string path;
  std::vector<Json> values;
};

struct SweepRow {
  Json values;   // path -> value, in the parameters' order
  Json config;   // the contract's configuration of the row
  Json summary;  // summary_json, or null with `error`
  std::string error;
  bool pareto = false;
};

// The contract's configuration with `path` set to `value` (see above).
// Throws BacktestRefusal for a path that names nothing settable.
Json with_parameter(const Json& config, const std::string& path, const Json& value);

// Every combination, the first parameter varying slowest. Throws
// BacktestRefusal for more than three parameters, an empty value list or more
// than 256 combinations.
std::vector<SweepRow> sweep_rows(const Json& config, const std::vector<SweepParameter>& parameters);

// Runs every row over the same history (markets of one contract, `symbol`)
// on `threads` threads (0: one per core) and marks the Pareto front.
// `progress` is called with (rows done, rows in all) from the worker threads.
void run_sweep(const Json& document, const std::string& symbol, const std::vector<MarketData>& markets,
               std::vector<SweepRow>& rows, const BacktestOptions& options, unsigned threads,
               const std::function<void(size_t, size_t)>& progress = {});

void mark_pareto(std::vector<SweepRow>& rows);

}  // namespace harbrook::backtest
