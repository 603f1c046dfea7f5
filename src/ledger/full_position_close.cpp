// Closing the books after an enrolled full-position take profit fired: once its
// child orders have ended and its side is flat, their fills must explain the
// whole drop of that side, which then comes off inventory, parked cycles and
// layers through an ordinary reduction plan.

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"
#include "ledger/manual_reconciliation.h"

namespace harbrook {

using ledger::dec;
using ledger::member;
using ledger::text;

namespace {

bool fired_candidate(const Json& algo) {
  return text(algo, "closeFraction") == "1" && text(algo, "state") == "effective" &&
         member(algo, "full_close_applied") == Json(false);
}

}  // namespace

bool ManualReconciliation::reconcile_full_position_closes(const Json& position_rows) {
  if (external_inventory.is_null() || member(external_inventory, "version") != Json(3)) return false;
  std::vector<Json> candidates;
  for (const Json& algo : member(external_inventory, "algos")) {
    if (fired_candidate(algo)) candidates.push_back(algo);
  }
  if (candidates.empty()) return false;
  if (!execution_guard.is_null() || !manual_reduction_guard.is_null()) {
    throw ConflictError("存在未完成的策略订单核对，暂不能重置整仓止盈轮次");
  }

  const SideAmounts actual = totals(symbol, position_rows);
  const SideAmounts expected = expected_positions();
  const SideAmounts reductions{(dec(expected.long_side) - dec(actual.long_side)).to_double(),
                               (dec(expected.short_side) - dec(actual.short_side)).to_double()};

  const double now = ledger_now();
  Json fills = Json::array();
  Decimal filled_long;
  Decimal filled_short;
  for (const Json& algo : candidates) {
    const std::string side = text(algo, "posSide");
    if (member(algo, "settled") != Json(true) || actual[side] > kQuantityTolerance) {
      throw ConflictError("整仓止盈正在成交，等待订单结束且该方向实际仓位归零后重新开始");
    }
    const std::string algo_id = text(algo, "algoId");
    for (const Json& order : external_inventory["orders"]) {
      if (text(order, "origin_algo") != algo_id) continue;
      const double size = quantity(member(order, "accFillSz"));
      if (size == 0) continue;
      const std::int64_t u_time = ledger::milliseconds(member(order, "uTime"));
      if (u_time <= 0 || static_cast<double>(u_time) > (now + 300) * 1000) {
        throw ConflictError("整仓止盈成交时间无效，等待核对");
      }
      const std::string ord_id = text(order, "ordId");
      fills.push_back(Json{{"id", "full-close:" + algo_id + ":" + ord_id},
                           {"ordId", ord_id},
                           {"side", side},
                           {"size", size},
                           {"ts", u_time}});
      Decimal& total = side == "short" ? filled_short : filled_long;
      total = total + dec(size);
    }
  }
  if (fills.empty() || !same_quantity(filled_long, dec(reductions.long_side)) ||
      !same_quantity(filled_short, dec(reductions.short_side))) {
    throw ConflictError("整仓止盈成交量与策略及旧仓差额不一致，等待同步");
  }

  const SideAmounts again = totals(symbol, _read_position_rows());
  if (!same_quantity(again.long_side, actual.long_side) || !same_quantity(again.short_side, actual.short_side)) {
    throw ConflictError("整仓止盈核对期间仓位变化，等待重新核对");
  }

  // The plan is made against a ledger in which the candidates count as applied;
  // the trader's own ledger only changes when the plan completes.
  const Json own = external_inventory;
  Json marked = own;
  for (Json& algo : marked["algos"]) {
    if (fired_candidate(algo)) algo["full_close_applied"] = true;
  }
  Json plan;
  external_inventory = marked;
  try {
    plan = _plan_manual_reduction(actual, reductions, fills);
  } catch (...) {
    external_inventory = own;
    throw;
  }
  external_inventory = own;
  plan["source"] = "full_position_take_profit";
  manual_reduction_guard = plan;
  try {
    _save_strategy_state();
  } catch (...) {
    manual_reduction_guard = Json();
    throw;
  }
  _finish_manual_reduction();
  if (trade_log) {
    log_warning(*trade_log, fmt::format("{} 整仓止盈已确认，旧仓及受影响轮次已结束，可按配置从首层重新开始", symbol));
  }
  return true;
}

}  // namespace harbrook
