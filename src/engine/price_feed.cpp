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

}  // namespace

std::optional<std::vector<CandleRow>> SymbolTrader::update_kline(const std::string& period) {
  try {
    Json params = Json::object();
    params["instId"] = symbol;
    params["bar"] = period;
    params["limit"] = kCandleLimit;
    // Only the rows' widths, times and prices are read, not the whole answer.
    CandleRows answer = market_api->candle_rows(params);
    if (!answer.record || answer.code != "0" || !answer.data_array || answer.rows.empty()) {
      last_error = "行情接口返回失败或无数据";
      return std::nullopt;
    }
    // The exchange sends newest first; the table is oldest first.
    std::vector<CandleRow>& table = answer.rows;
    std::reverse(table.begin(), table.end());
    for (const CandleRow& row : table) {
      if (row.fields != kCandleFields) {
        throw ValidationError("candle row has " + std::to_string(std::max(row.fields, 0)) + " fields instead of 9");
      }
    }
    std::erase_if(table, [](const CandleRow& row) { return !row.close; });
    if (table.empty()) throw ValidationError("no candle with a close price");
    last_price = *table.back().close;
    return std::move(table);
  } catch (const std::exception& e) {
    last_error = "行情获取失败: " + error_kind(e);
    log_error(*context_.logs.error, symbol + " update_kline error: " + e.what());
    return std::nullopt;
  }
}

}  // namespace harbrook
