#pragma once
// Following enrolled conditional take-profit orders on the exchange (the
// inventory ledger's `algos`, versions 2 and 3). Only reads from the exchange.
//
//  pending(trade, symbol)   the complete list of the contract's pending
//      conditional orders (types conditional, oco, trigger, move_order_stop; at
//      most 10 pages of 100 each) as new records: the normalised definition with
//      state "live", no children, not settled and, for a full-position take
//      profit, full_close_applied false. Anything that cannot be enrolled raises
//      ValidationError with the contract first ("<c>：条件委托列表身份重复或不完整，
//      请重新检查", "<c>：存在暂不支持登记的 <type> 委托", the definition
//      messages, "<c>：条件委托正在触发，请等待成交同步后重新检查",
//      "<c>：条件委托分页未完成，不能使用部分快照").
//  discover_children(ledger, symbol, trade)  on the caller's copy: brings every
//      record that is not settled up to date (state, child order ids) and
//      appends each new child order as an enrolled order from 0 filled; returns
//      the order rows it read (ordId -> row) so they need not be read again.
//  finish(ledger)  records that left "live" are settled once all children ended.
//
// Listing and single conditional-order reads are spaced process-wide: each
// starts at least 0.15 s after the previous one started (the exchange limits
// these reads per account). Thread-safe.

#include <map>
#include <string>

#include "core/json.h"

namespace harbrook {
class ExchangeApi;
}

namespace harbrook::conditional {

inline constexpr double kReadSpacing = 0.15;

Json pending(ExchangeApi& trade, const std::string& symbol);
std::map<std::string, Json> discover_children(Json& ledger, const std::string& symbol, ExchangeApi& trade);
void finish(Json& ledger);

}  // namespace harbrook::conditional
