// Registering verified external openings as inventory. plan_external_entries
// decides from the fills history which openings qualify and proposes a new
// ledger {ledger, fill_ids, actual}; reconcile_external_entries re-reads the
// position, stores the proposal and remembers its fills, or puts everything
// back when the save fails.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/contract_id.h"
#include "core/errors.h"
#include "core/log_files.h"
#include "core/quantities.h"
#include "core/strategy_order.h"
#include "exchange/exchange_api.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"
#include "ledger/manual_reconciliation.h"

namespace harbrook {

using ledger::dec;
using ledger::exact;
using ledger::member;
using ledger::single_order_row;
using ledger::text;

namespace {

constexpr size_t kFillIdsKept = 2000;
constexpr size_t kAdjustmentsKept = 100;
constexpr int kFillPages = 10;
constexpr size_t kFillPageSize = 100;
constexpr double kFillPagePause = 0.1;
constexpr double kBalancedScanSeconds = 30;
constexpr const char* kSides[] = {"long", "short"};

constexpr const char* kHistoryUnreadable = "无法读取旧仓挂单，请等待连接恢复";
constexpr const char* kHistoryUnfinished = "外部增仓成交历史不完整，不能自动登记";

// One external fill taken into the plan.
struct EntryFill {
  std::string id;  // "ordId:tradeId" (billId when tradeId is empty)
  std::string ord_id;
  std::string side;  // the position side
  Decimal size;
  std::int64_t ts = 0;
  bool opening = false;
};

Decimal tolerance() { return dec(kQuantityTolerance); }

// Milliseconds of the ledger's creation time (`created_at` in seconds), cut
// as the manual-close scan cuts it so both scans share one floor; 0 when
// missing or malformed.
std::int64_t created_ms(const Json& inventory) {
  const auto created = exact(member(inventory, "created_at"));
  if (!created) return 0;
  const double ms = (*created * Decimal(1000)).to_double();
  return ledger::whole_ms(ms).value_or(ms > 0 ? std::numeric_limits<std::int64_t>::max() : 0);
}

bool not_reduce_only(const Json& value) {
  return value.is_null() || value == Json(false) || value == Json("false") || value == Json("");
}

// An ordinary opening order the registration may take: a plain market or
// limit order in cross margin, not reduce-only, not from a conditional order,
// with consistent fill counts, and created after the floor unless fills of it
// were registered before.
bool qualifying_opening_order(const Json& order, std::int64_t floor, bool registered_before) {
  const std::string state = text(order, "state");
  const std::string type = text(order, "ordType");
  const auto size = exact(member(order, "sz"));
  const auto filled = exact(member(order, "accFillSz"));
  if (state != "filled" && state != "partially_filled" && state != "canceled" && state != "mmp_canceled") return false;
  if (type != "market" && type != "limit") return false;
  if (!text(order, "algoId").empty() || text(order, "tdMode") != "cross") return false;
  if (!not_reduce_only(member(order, "reduceOnly"))) return false;
  if (!registered_before && ledger::milliseconds(member(order, "cTime")) < floor) return false;
  if (!size || !filled || filled->sign() <= 0 || *size < *filled) return false;
  if (state == "filled" && !(*filled == *size)) return false;
  if (state == "partially_filled" && !(*filled < *size)) return false;
  return true;
}

}  // namespace

Json ManualReconciliation::plan_external_entries(const SideAmounts& actual, const SideAmounts& expected) {
  // The gap, and the timer of a balanced contract.
  std::map<std::string, Decimal> gap;
  bool balanced = true;
  for (const char* side : kSides) {
    gap[side] = dec(actual[side]) - dec(expected[side]);
    if (gap[side].abs() > tolerance()) balanced = false;
  }
  if (!balanced) {
    entry_scan_refusal.clear();
    return _scan_external_entries(actual, expected, gap, false);
  }
  const double now = _ledger_monotonic();
  if (now < next_entry_scan_at) {
    if (entry_scan_refusal.empty()) return Json();
    if (entry_scan_refusal_invalid) throw ValidationError(entry_scan_refusal);
    throw ConflictError(entry_scan_refusal);
  }
  next_entry_scan_at = now + kBalancedScanSeconds;
  entry_scan_refusal.clear();
  // A refusal stands until the next scan; a failed exchange call does not (it
  // says nothing about the fills).
  try {
    return _scan_external_entries(actual, expected, gap, true);
  } catch (const ConflictError& refusal) {
    entry_scan_refusal = refusal.what();
    entry_scan_refusal_invalid = false;
    throw;
  } catch (const ValidationError& refusal) {
    entry_scan_refusal = refusal.what();
    entry_scan_refusal_invalid = true;
    throw;
  }
}

Json ManualReconciliation::_scan_external_entries(const SideAmounts& actual, const SideAmounts& expected,
                                                  const std::map<std::string, Decimal>& gaps, bool balanced) {
  std::map<std::string, Decimal> gap = gaps;

  // The ledger to extend and the floor below which nothing is taken.
  const std::int64_t start = manual_reconcile_after_ms;
  Json inventory = external_inventory;
  if (inventory.is_null()) {
    if (start <= 0) throw ConflictError("缺少外部成交核对起点，不能推断手动仓位");
    inventory = Json{{"version", 1},
                     {"symbol", symbol},
                     {"positions", {{"long", 0}, {"short", 0}}},
                     {"orders", Json::array()},
                     {"created_at", (Decimal(static_cast<long>(start)) / Decimal(1000)).to_double()},
                     {"automatic_fill_isolation", true}};
  }
  validate(inventory, symbol);
  const std::int64_t floor = std::max(created_ms(inventory), start);
  if (floor <= 0) throw ConflictError(symbol + " 缺少旧仓登记时间，不能确认新增外部仓位");

  // What is already accounted for.
  std::set<std::string> known;
  for (const Json& order : member(inventory, "orders")) known.insert(text(order, "ordId"));
  for (const Json* cycles : {&parked_cycles, &completed_cycles}) {
    if (!cycles->is_array()) continue;
    for (const Json& cycle : *cycles) known.insert(text(cycle, "ordId"));
  }
  known.insert(pending_exit_order_id);
  known.erase("");
  std::set<std::string> seen;
  for (const Json& id : manual_fill_ids) {
    if (id.is_string()) seen.insert(id.get<std::string>());
  }
  const Json& registered = member(inventory, "entry_order_filled");
  const std::int64_t entry_after = ledger::milliseconds(member(inventory, "entry_after_ms"));

  // The fills history, newest first.
  const std::string inst_type = instrument_type(Json(symbol));
  std::map<std::string, Json> orders_read;
  std::set<std::string> met;
  std::vector<EntryFill> fills;
  std::string after;
  for (int page_number = 1;; ++page_number) {
    if (page_number > 1) _ledger_pause(kFillPagePause);
    Json page;
    try {
      page = rows(trade_api->fills_history(
          Json{{"instType", inst_type}, {"instId", symbol}, {"limit", "100"}, {"after", after}}));
    } catch (const ExchangeError&) {
      if (balanced) return Json();
      throw ValidationError(kHistoryUnreadable);
    } catch (const ValidationError&) {
      if (balanced) return Json();
      throw;
    }
    std::int64_t oldest = 0;
    for (const Json& fill : page) {
      if (text(fill, "instId") != symbol) throw ConflictError("外部增仓成交记录交易对不一致");
      const std::int64_t ts = ledger::milliseconds(member(fill, "ts"));
      if (ts <= 0) throw ConflictError("外部增仓成交记录缺少时间");
      oldest = oldest == 0 ? ts : std::min(oldest, ts);
      if (ts < floor || is_strategy_order(fill)) continue;

      const std::string ord_id = text(fill, "ordId");
      std::string trade_id = text(fill, "tradeId");
      if (trade_id.empty()) trade_id = text(fill, "billId");
      if (ord_id.empty() || trade_id.empty()) throw ConflictError("外部增仓成交记录缺少唯一标识");
      const std::string id = ord_id + ":" + trade_id;
      if (seen.contains(id) || known.contains(ord_id) || !met.insert(id).second) continue;

      auto cached = orders_read.find(ord_id);
      if (cached == orders_read.end()) {
        const Json answer = trade_api->get_order(Json{{"instId", symbol}, {"ordId", ord_id}});
        cached = orders_read.emplace(ord_id, single_order_row(answer, ord_id, symbol)).first;
      }
      const Json& order = cached->second;
      if (order.is_null()) throw ConflictError("无法确认外部增仓订单身份");
      if (is_strategy_order(order)) continue;

      const std::string pos_side = text(fill, "posSide");
      const std::string side = text(fill, "side");
      if ((pos_side != "long" && pos_side != "short") || text(order, "side") != side ||
          text(order, "posSide") != pos_side || text(order, "category") != "normal") {
        throw ConflictError(symbol + " 外部成交身份或方向无效，需人工对账");
      }
      const auto size = exact(member(fill, "fillSz"));
      if (!size || size->sign() <= 0) throw ConflictError("外部成交数量无效");

      const bool opening = side == (pos_side == "long" ? "buy" : "sell");
      const bool closing = side == (pos_side == "long" ? "sell" : "buy");
      if (!closing && !opening) throw ConflictError("外部成交方向无效");
      if (opening) {
        if (ts < entry_after) continue;
        if (!qualifying_opening_order(order, floor, !member(registered, ord_id.c_str()).is_null())) {
          throw ConflictError(symbol + " 差额包含非普通新增开仓或跨登记时间的订单，需人工对账");
        }
      }
      fills.push_back(EntryFill{id, ord_id, pos_side, *size, ts, opening});
    }
    if (page.size() < kFillPageSize || oldest < floor) break;
    const std::string cursor = text(page.back(), "billId");
    if (cursor.empty() || cursor == after || page_number >= kFillPages) {
      if (balanced && fills.empty()) return Json();
      throw ConflictError(kHistoryUnfinished);
    }
    after = cursor;
  }

  // Every opening order's fills are all here (with those registered before).
  std::map<std::string, Decimal> opened_by_order;
  for (const EntryFill& fill : fills) {
    if (fill.opening) opened_by_order[fill.ord_id] = opened_by_order[fill.ord_id] + fill.size;
  }
  for (const auto& [ord_id, opened] : opened_by_order) {
    const Json& before = member(registered, ord_id.c_str());
    const Decimal earlier = before.is_null() ? Decimal() : exact(before).value_or(Decimal(-1));
    const auto now_filled = exact(member(orders_read[ord_id], "accFillSz"));
    if (!now_filled || !(opened + earlier == *now_filled)) {
      throw ConflictError("外部增仓订单成交明细不完整，不能自动登记");
    }
  }

  // Openings minus closes must be the gap on each side.
  if (opened_by_order.empty()) return Json();
  std::map<std::string, Decimal> openings;
  std::map<std::string, Decimal> closes;
  for (const EntryFill& fill : fills) {
    Decimal& sum = fill.opening ? openings[fill.side] : closes[fill.side];
    sum = sum + fill.size;
  }
  for (const char* side : kSides) {
    if ((openings[side] - closes[side] - gap[side]).abs() > tolerance()) {
      throw ConflictError(symbol + " 实际增仓差额与外部开仓成交不一致，等待同步或人工对账");
    }
  }

  // Closes in time order: first from the external inventory there at that
  // moment, the rest from the engine's own position.
  for (const EntryFill& a : fills) {
    for (const EntryFill& b : fills) {
      if (a.opening && !b.opening && a.side == b.side && a.ts == b.ts) {
        throw ConflictError("同毫秒外部开平仓顺序无法确认，需人工对账");
      }
    }
  }
  std::vector<EntryFill> by_time = fills;
  std::stable_sort(by_time.begin(), by_time.end(), [](const EntryFill& a, const EntryFill& b) { return a.ts < b.ts; });
  std::map<std::string, Decimal> external;
  std::map<std::string, Decimal> engine_share;
  std::map<std::string, Decimal> absorbed;
  for (const char* side : kSides) {
    external[side] = dec(quantity(inventory["positions"][side]));
    engine_share[side] = dec(expected[side]) - external[side];
  }
  for (const EntryFill& fill : by_time) {
    if (fill.opening) {
      external[fill.side] = external[fill.side] + fill.size;
      continue;
    }
    const Decimal taken = std::min(external[fill.side], fill.size);
    external[fill.side] = external[fill.side] - taken;
    absorbed[fill.side] = absorbed[fill.side] + taken;
    engine_share[fill.side] = engine_share[fill.side] - (fill.size - taken);
    if (engine_share[fill.side] < -tolerance()) throw ConflictError("外部成交序列出现超额平仓，需人工对账");
  }

  // The proposal.
  Json additions = Json::object();
  for (const char* side : kSides) {
    additions[side] = openings[side].to_double();
    inventory["positions"][side] = (dec(quantity(inventory["positions"][side])) + openings[side]).to_double();
  }
  if (!inventory["entry_order_filled"].is_object()) inventory["entry_order_filled"] = Json::object();
  for (const auto& [ord_id, opened] : opened_by_order) {
    inventory["entry_order_filled"][ord_id] = quantity(member(orders_read[ord_id], "accFillSz"));
  }
  std::vector<std::string> close_ids;
  std::int64_t newest_opening = 0;
  Json fill_ids = Json::array();
  for (const EntryFill& fill : fills) {
    if (fill.opening) {
      fill_ids.push_back(fill.id);
      newest_opening = std::max(newest_opening, fill.ts);
    } else {
      close_ids.push_back(fill.id);
    }
  }
  if (close_ids.empty()) {
    inventory.erase("pending_close_allocation");
  } else {
    std::sort(close_ids.begin(), close_ids.end());
    const Json reductions{{"long", absorbed["long"].to_double()}, {"short", absorbed["short"].to_double()}};
    inventory["pending_close_allocation"] = Json{{"fill_ids", close_ids}, {"external_reductions", reductions}};
  }
  inventory["entry_after_ms"] = newest_opening;
  Json orders = Json::array();
  for (const auto& entry : opened_by_order) orders.push_back(entry.first);  // a sorted map
  if (!inventory["entry_adjustments"].is_array()) inventory["entry_adjustments"] = Json::array();
  inventory["entry_adjustments"].push_back(
      Json{{"at", ledger_now()}, {"additions", additions}, {"orders", orders}, {"fill_ids", fill_ids}});
  ledger::keep_newest(inventory["entry_adjustments"], kAdjustmentsKept);
  validate(inventory, symbol);
  return Json{{"ledger", inventory},
              {"fill_ids", fill_ids},
              {"actual", {{"long", actual.long_side}, {"short", actual.short_side}}}};
}

bool ManualReconciliation::reconcile_external_entries(const Json& position_rows) {
  if (!execution_guard.is_null() || !manual_reduction_guard.is_null()) return false;
  const SideAmounts actual = totals(symbol, position_rows);
  const Json proposal = plan_external_entries(actual, expected_positions());
  if (proposal.is_null()) return false;

  const SideAmounts again = totals(symbol, _read_position_rows());
  if (!same_quantity(again.long_side, actual.long_side) || !same_quantity(again.short_side, actual.short_side)) {
    throw ConflictError(symbol + " 登记外部增仓时实际仓位再次变化，请等待重新核对");
  }

  const Json old_inventory = external_inventory;
  const Json old_fill_ids = manual_fill_ids;
  external_inventory = proposal["ledger"];
  for (const Json& id : member(proposal, "fill_ids")) manual_fill_ids.push_back(id);
  ledger::keep_newest(manual_fill_ids, kFillIdsKept);
  try {
    _save_strategy_state();
  } catch (...) {
    external_inventory = old_inventory;
    manual_fill_ids = old_fill_ids;
    throw;
  }
  if (trade_log) {
    const Json& events = member(external_inventory, "entry_adjustments");
    const Json additions = events.is_array() && !events.empty() ? member(events.back(), "additions") : Json();
    log_warning(*trade_log, fmt::format("{} 已按完整成交记录将外部增仓 {} 登记到旧仓；策略分层保持不变", symbol,
                                        inline_json(additions)));
  }
  return true;
}

}  // namespace harbrook
