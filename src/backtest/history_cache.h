#pragma once
// The history cache: OKX's 1-minute candles, funding rates and instrument
// records of the contracts fetched so far, in one SQLite file under the data
// directory (history/okx-history.sqlite3).
//
// fetch_history downloads [from, to) of one contract from OKX's public
// market data: GET /api/v5/market/history-candles (bar 1m, 100 rows a page,
// paging back from `to` with `after`), GET /api/v5/public/funding-rate-history
// (100 a page) and GET /api/v5/public/instruments. Each page is stored in its
// own transaction together with the cursor reached, so an interrupted fetch of
// the same period resumes where it stopped. Requests keep under the public
// limits (history candles 20 per 2 s, funding history 10 per 2 s, spaced
// evenly). HARBROOK_OKX_BASE_URL (loopback only) points it elsewhere.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backtest/market_data.h"
#include "core/json.h"

namespace harbrook::backtest {

std::filesystem::path history_cache_path(const std::filesystem::path& data_dir);

struct FetchProgress {
  std::int64_t done_ms = 0, total_ms = 0;  // of the period's candles
  int requests = 0;
};

// Throws std::runtime_error (an unusable answer names the path and code).
void fetch_history(const std::filesystem::path& data_dir, const std::string& inst_id, std::int64_t from,
                   std::int64_t to, const std::function<void(const FetchProgress&)>& progress = {});

// What the cache holds for [from, to): candles oldest first, the funding
// rates, and the instrument record (null when never fetched).
struct CachedHistory {
  std::vector<Candle> candles;
  std::vector<FundingRate> funding;
  Json instrument;
};
CachedHistory read_history(const std::filesystem::path& data_dir, const std::string& inst_id, std::int64_t from,
                           std::int64_t to);

}  // namespace harbrook::backtest
