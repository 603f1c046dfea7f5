#pragma once
// The complete list of a contract's pending conditional (algo) orders, each as
// a new conditional-order record of the inventory ledger (its normalised
// definition with state "live", no children, not settled, and for a
// full-position take profit full_close_applied false).
//
// Every type of pending conditional order is listed ("conditional", "oco",
// "trigger", "move_order_stop"), at most 10 pages of 100 each. Anything that
// cannot be enrolled raises ValidationError with the contract first:
//   a row of another contract, without algoId or repeated
//       "<c>：条件委托列表身份重复或不完整，请重新检查"
//   another type, or not "live"  "<c>：存在暂不支持登记的 <type> 委托"
//   a definition that cannot be enrolled (external_algos.h messages)
//   already triggering           "<c>：条件委托正在触发，请等待成交同步后重新检查"
//   paging that does not end     "<c>：条件委托分页未完成，不能使用部分快照"
// Answers go through the inventory ledger's `rows` check.
//
// Conditional-order reads are spaced process-wide: a read starts at least
// kConditionalReadSpacing seconds after the previous one started.
//
// Only reads from the exchange. Thread-safe.

#include <string>

#include "core/json.h"

namespace harbrook {
class ExchangeApi;
}

namespace harbrook::worker {

inline constexpr double kConditionalReadSpacing = 0.15;

Json pending_conditional_orders(ExchangeApi& trade, const std::string& symbol);

}  // namespace harbrook::worker
