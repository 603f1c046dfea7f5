#pragma once
// Exchange answers reduced to what their readers use: candle answers for the
// price feed, and answers whose records are cut to a few fields.
//
// A candlestick answer carries 200 rows of nine texts; the feed needs only
// each row's width, its time and its four prices. CandleRows holds exactly
// that, so that the HTTP client can read it straight from the answer's text
// (read_candle_rows, a RapidJSON SAX pass that builds no document) and every
// other ExchangeApi from its Json answer (candle_rows_of); both give the same
// result for the same answer.
//
//  candle_price      a price as the feed reads one: a JSON number, or a text
//                    that is wholly a number (strtod), finite and above zero;
//                    nullopt otherwise (a zero or negative price would look
//                    like an extreme move to every rule).
//  candle_rows_of    the reduction of a parsed answer.
//  read_candle_rows  the reduction of an answer's text (decoded in place, so
//                    taken by value); nullopt when the text is not JSON (NaN
//                    and Infinity are not) or not an object.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace harbrook {

struct CandleRow {
  int fields = -1;     // the row's number of fields; -1 when the row is not an array
  std::string time;    // field 0: a text as sent, a number as its text, else empty
  std::optional<double> open, high, low, close;  // fields 1 to 4 through candle_price
  bool operator==(const CandleRow&) const = default;
};

struct CandleRows {
  bool record = false;      // the answer is a JSON object
  std::string code;         // answer_code of the answer ("invalid" when not a record)
  bool data_array = false;  // its `data` is an array
  std::vector<CandleRow> rows;  // the rows of `data` in the order sent
  bool operator==(const CandleRows&) const = default;
};

std::optional<double> candle_price(const Json& value);
std::optional<double> candle_price_text(std::string_view text);

CandleRows candle_rows_of(const Json& answer);

// An answer with every object record of its `data` array reduced to `fields`
// (ExchangeApi::positions_with); anything else is left as it is.
Json records_with(Json answer, const std::vector<std::string>& fields);
std::optional<CandleRows> read_candle_rows(std::string text);

}  // namespace harbrook
