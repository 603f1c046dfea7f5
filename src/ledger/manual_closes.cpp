// Manual closes: a drop of the exchange position below the records is taken
// off the records only when the fills history shows ordinary closing fills of
// orders that are not the engine's and that add up exactly to the drop.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/contract_id.h"
#include "core/errors.h"
#include "core/quantities.h"
#include "core/strategy_order.h"
#include "exchange/exchange_api.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"
#include "ledger/manual_reconciliation.h"

namespace harbrook {

using ledger::dec;
using ledger::member;
using ledger::single_order_row;
using ledger::text;

namespace {

constexpr int kFillPages = 10;
constexpr size_t kFillPageSize = 100;
constexpr double kFillPagePause = 0.1;

}  // namespace

bool ManualReconciliation::reconcile_manual_closes(const Json& position_rows) {
  if (!execution_guard.is_null()) throw ConflictError("存在未确认策略订单，不能用手动减仓覆盖");
  if (!manual_reduction_guard.is_null()) {
    _finish_manual_reduction();
    return true;
  }
  const SideAmounts actual = totals(symbol, position_rows);
  const SideAmounts expected = expected_positions();
  const SideAmounts shortfall{(dec(expected.long_side) - dec(actual.long_side)).to_double(),
                              (dec(expected.short_side) - dec(actual.short_side)).to_double()};
  if (shortfall.long_side < -kQuantityTolerance || shortfall.short_side < -kQuantityTolerance) return false;
  if (shortfall.long_side <= kQuantityTolerance && shortfall.short_side <= kQuantityTolerance) return false;

  const Json fills = _verified_manual_closes(shortfall);
  manual_reduction_guard = _plan_manual_reduction(actual, shortfall, fills);
  try {
    _save_strategy_state();
  } catch (...) {
    manual_reduction_guard = Json();  // not on disk, so no order may be touched for it
    throw;
  }
  _finish_manual_reduction();
  return true;
}

Json ManualReconciliation::_verified_manual_closes(const SideAmounts& shortfalls) {
  std::set<std::string> known;
  if (parked_cycles.is_array()) {
    for (const Json& cycle : parked_cycles) known.insert(text(cycle, "ordId"));
  }
  known.insert(pending_exit_order_id);
  if (!external_inventory.is_null()) {
    for (const Json& order : member(external_inventory, "orders")) known.insert(text(order, "ordId"));
  }
  known.erase("");
  std::set<std::string> seen;
  for (const Json& id : manual_fill_ids) {
    if (id.is_string()) seen.insert(id.get<std::string>());
  }

  std::int64_t floor = manual_reconcile_after_ms;
  if (!external_inventory.is_null()) {
    const auto created = ledger::exact(member(external_inventory, "created_at"));
    if (created) {
      // A creation time past the 64-bit range still means "every fill is older".
      const double ms = (*created * Decimal(1000)).to_double();
      floor = std::max(floor, ledger::whole_ms(ms).value_or(ms > 0 ? std::numeric_limits<std::int64_t>::max() : 0));
    }
  }
  if (floor <= 0) throw ConflictError("缺少减仓核对起点，请先恢复策略状态");

  const std::string inst_type = instrument_type(Json(symbol));
  std::map<std::string, Json> orders_read;
  std::set<std::string> met;
  Json fills = Json::array();
  std::string after;
  for (int page_number = 1;; ++page_number) {
    if (page_number > 1) _ledger_pause(kFillPagePause);
    const Json page = rows(trade_api->fills_history(
        Json{{"instType", inst_type}, {"instId", symbol}, {"limit", "100"}, {"after", after}}));
    std::int64_t oldest = 0;
    for (const Json& fill : page) {
      if (text(fill, "instId") != symbol) throw ConflictError("减仓成交记录交易对不一致");
      const std::int64_t ts = ledger::milliseconds(member(fill, "ts"));
      oldest = oldest == 0 ? ts : std::min(oldest, ts);
      if (ts < floor) continue;
      const std::string ord_id = text(fill, "ordId");
      std::string trade_id = text(fill, "tradeId");
      if (trade_id.empty()) trade_id = text(fill, "billId");
      if (ord_id.empty() || trade_id.empty()) throw ConflictError("减仓成交记录缺少唯一标识");
      const std::string id = ord_id + ":" + trade_id;
      if (seen.contains(id) || known.contains(ord_id) || !met.insert(id).second) continue;

      auto cached = orders_read.find(ord_id);
      if (cached == orders_read.end()) {
        const Json answer = trade_api->get_order(Json{{"instId", symbol}, {"ordId", ord_id}});
        cached = orders_read.emplace(ord_id, single_order_row(answer, ord_id, symbol)).first;
      }
      const Json& order = cached->second;
      if (order.is_null()) throw ConflictError("无法确认手动平仓订单身份");
      if (is_strategy_order(order)) continue;

      const std::string pos_side = text(fill, "posSide");
      const std::string side = text(fill, "side");
      const bool closing = (pos_side == "long" && side == "sell") || (pos_side == "short" && side == "buy");
      if (!closing || text(order, "category") != "normal" || text(order, "side") != side ||
          text(order, "posSide") != pos_side) {
        throw ConflictError("发现外部开仓或非普通平仓，不能作为手动减仓接管");
      }
      fills.push_back(
          Json{{"id", id}, {"ordId", ord_id}, {"side", pos_side}, {"size", quantity(member(fill, "fillSz"))}, {"ts", ts}});
    }
    if (page.size() < kFillPageSize || oldest < floor) break;
    const std::string cursor = text(page.back(), "billId");
    if (cursor.empty() || cursor == after || page_number >= kFillPages) {
      throw ConflictError("减仓成交历史不完整，暂不能自动调整");
    }
    after = cursor;
  }

  Decimal long_side;
  Decimal short_side;
  for (const Json& fill : fills) {
    Decimal& side = fill["side"] == "long" ? long_side : short_side;
    side = side + dec(fill["size"].get<double>());
  }
  if (!same_quantity(long_side, dec(shortfalls.long_side)) || !same_quantity(short_side, dec(shortfalls.short_side))) {
    throw ConflictError("实际仓位差额与外部平仓成交不一致，等待同步后再核对");
  }
  return fills;
}

}  // namespace harbrook
