// The trader's price feed: candles of one period, oldest first, and the price
// every decision of the pass uses (the newest close).

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log_files.h"
#include "engine/error_kind.h"
#include "engine/symbol_trader.h"
#include "exchange/envelope.h"

namespace harbrook {
namespace {

constexpr const char* kCandleLimit = "200";
constexpr size_t kCandleFields = 9;

// A candle price as a number; null when it cannot be read as a finite positive
// one (a zero or negative price would look like an extreme move to every rule).
Json candle_price(const Json& value) {
  if (value.is_number() && !value.is_boolean()) {
    const double number = value.get<double>();
    return std::isfinite(number) && number > 0 ? Json(number) : Json();
  }
  if (!value.is_string()) return Json();
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return Json();
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(number) || !(number > 0)) return Json();
  return number;
}

}  // namespace

Json SymbolTrader::update_kline(const std::string& period) {
  try {
    Json params = Json::object();
    params["instId"] = symbol;
    params["bar"] = period;
    params["limit"] = kCandleLimit;
    Json answer = market_api->candlesticks(params);
    if (!answer.is_object() || answer_code(answer) != "0" || !answer.contains("data") || !answer["data"].is_array() ||
        answer["data"].empty()) {
      last_error = "行情接口返回失败或无数据";
      return Json();
    }
    // The answer is ours: its rows move into the table instead of being copied
    // (two reads of 200 rows of nine texts on every pass).
    Json& rows = answer["data"];
    Json table = Json::array();
    table.get_ref<Json::array_t&>().reserve(rows.size());
    // The exchange sends newest first; the table is oldest first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (!it->is_array() || it->size() != kCandleFields) {
        throw ValidationError("candle row has " + std::to_string(it->is_array() ? it->size() : 0) +
                              " fields instead of 9");
      }
      Json& row = *it;
      for (size_t i = 1; i <= 4; ++i) row[i] = candle_price(row[i]);
      if (row[4].is_null()) continue;
      table.push_back(std::move(row));
    }
    if (table.empty()) throw ValidationError("no candle with a close price");
    last_price = table.back()[4].get<double>();
    return table;
  } catch (const std::exception& e) {
    last_error = "行情获取失败: " + error_kind(e);
    log_error(*context_.logs.error, symbol + " update_kline error: " + e.what());
    return Json();
  }
}

}  // namespace harbrook
