#pragma once
// The history a backtest replays: per contract its instrument record, one
// candle a minute and the funding rates, and the readers of the command line's
// files.
//
// Candle files are OKX's candle rows as CSV, one a minute:
//   ts,o,h,l,c,vol,volCcy,volCcyQuote,confirm
// `ts` in epoch milliseconds (the minute's open); a first line that is not a
// number is a header. Anything unreadable (a field that is no number, a price
// that is not positive, a high below the open or close, a time that is not a
// whole minute, repeats or goes backwards) is refused with BacktestInputError
// naming the file and the line.
//
// dense_minutes fills the minutes missing between `from` and `to` with the last
// close (open = high = low = close, no volume) and counts them as gaps; minutes
// before the first candle have nothing to carry and are left out.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook::backtest {

inline constexpr std::int64_t kMinuteMs = 60000;

// Bad input of a backtest: the message names the file (and line) at fault.
class BacktestInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Candle {
  std::int64_t ts = 0;  // open time, ms
  double o = 0, h = 0, l = 0, c = 0;
  double vol = 0, vol_ccy = 0, vol_quote = 0;
};

struct FundingRate {
  std::int64_t time = 0;  // fundingTime, ms
  double rate = 0;        // the rate charged (realizedRate, else fundingRate)
};

struct MarketData {
  std::string inst_id;
  Json instrument;               // one record of GET /api/v5/public/instruments
  std::vector<Candle> candles;   // one a minute, oldest first, no gaps once dense
  std::vector<FundingRate> funding;  // oldest first
  int gaps = 0;                  // minutes carried at the last close
};

std::vector<Candle> read_candles_csv(const std::filesystem::path& path);

// One instrument record from a JSON file: the record itself, or an answer
// envelope / array holding it (the row whose instId is `inst_id`).
Json read_instrument_file(const std::filesystem::path& path, const std::string& inst_id);

// The candles of [from, to) (ms; to exclusive) with missing minutes carried.
std::vector<Candle> dense_minutes(const std::vector<Candle>& candles, std::int64_t from, std::int64_t to, int& gaps);

// Reads a time of the command line: epoch milliseconds or seconds (digits), or
// an ISO 8601 date "YYYY-MM-DD" / date-time "YYYY-MM-DDTHH:MM[:SS][Z|+00:00]"
// (UTC unless an offset is given). Throws std::invalid_argument.
std::int64_t parse_time(const std::string& text);
std::string format_time(std::int64_t ms);  // "YYYY-MM-DDTHH:MM:SSZ"

// Number text as OKX writes it: shortest, positional, never an exponent.
std::string okx_number(double value);

}  // namespace harbrook::backtest
