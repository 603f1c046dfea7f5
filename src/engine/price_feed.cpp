// The trader's price feed: candles of one period, oldest first, and the price
// every decision of the pass uses (the newest close).

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log_files.h"
#include "engine/error_kind.h"
#include "engine/symbol_trader.h"
#include "exchange/envelope.h"

namespace harbrook {
namespace {

constexpr const char* kCandleLimit = "200";
constexpr int kCandleFields = 9;

Json price_json(const std::optional<double>& price) { return price ? Json(*price) : Json(); }

}  // namespace

Json SymbolTrader::update_kline(const std::string& period) {
  try {
    Json params = Json::object();
    params["instId"] = symbol;
    params["bar"] = period;
    params["limit"] = kCandleLimit;
    // Only the rows' widths, times and prices are read, not the whole answer.
    const CandleRows answer = market_api->candle_rows(params);
    if (!answer.record || answer.code != "0" || !answer.data_array || answer.rows.empty()) {
      last_error = "行情接口返回失败或无数据";
      return Json();
    }
    // The table holds each row's time and its four prices.
    Json table = Json::array();
    table.get_ref<Json::array_t&>().reserve(answer.rows.size());
    // The exchange sends newest first; the table is oldest first.
    for (auto it = answer.rows.rbegin(); it != answer.rows.rend(); ++it) {
      if (it->fields != kCandleFields) {
        throw ValidationError("candle row has " + std::to_string(std::max(it->fields, 0)) + " fields instead of 9");
      }
      if (!it->close) continue;
      table.push_back(Json::array({it->time, price_json(it->open), price_json(it->high), price_json(it->low),
                                   price_json(it->close)}));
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
