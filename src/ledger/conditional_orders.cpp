#include "ledger/conditional_orders.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/errors.h"
#include "exchange/exchange_api.h"
#include "ledger/external_algos.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"

namespace harbrook::conditional {

using ledger::exact;
using ledger::member;
using ledger::text;

namespace {

constexpr const char* kKinds[] = {"conditional", "oco", "trigger", "move_order_stop"};
constexpr size_t kPageSize = 100;
constexpr int kMaxPages = 10;
// A new conditional order beside an enrolled ledger, with the way out.
constexpr const char* kNewAlgoMessage =
    "：出现未登记的新条件委托，请先对账；新策略在该交易对无持仓时，可停止引擎后在启动前检查中重新登记旧仓旧单，"
    "否则请在交易所撤销该条件委托";

bool known_state(const std::string& state) {
  return state == "live" || state == "effective" || state == "canceled" || state == "order_failed";
}

// States OKX documents that this bookkeeping cannot follow: a paused order may
// be resumed and fire at any time, a partly effective or partly failed one has
// created an unknown part of its orders. The contract waits for the operator.
void refuse_unfollowable(const std::string& symbol, const std::string& state) {
  if (state == "pause" || state == "partially_effective" || state == "partially_failed") {
    throw ConflictError(symbol + "：旧条件委托处于 " + state +
                        " 状态（已暂停、部分生效或部分失败），请先在 OKX 恢复、撤销或核对后再继续");
  }
}

// Waits until kReadSpacing has passed since the previous read started. The
// lock is held only while waiting, never during the exchange call.
void space_read() {
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static Clock::time_point last_start;
  static bool started = false;
  std::lock_guard<std::mutex> lock(mutex);
  const auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kReadSpacing));
  if (started) std::this_thread::sleep_until(last_start + spacing);
  last_start = Clock::now();
  started = true;
}

bool positive(const Json& value) {
  const auto d = exact(value);
  return d && d->sign() > 0;
}

// Order ids the exchange names as children of a conditional order.
std::vector<std::string> child_ids(const Json& row) {
  std::vector<std::string> ids;
  const Json& list = member(row, "ordIdList");
  if (list.is_array() && !list.empty()) {
    for (const Json& id : list) ids.push_back(id.is_string() ? id.get<std::string>() : "");
  } else if (!text(row, "ordId").empty()) {
    ids.push_back(text(row, "ordId"));
  }
  return ids;
}

}  // namespace

Json pending(ExchangeApi& trade, const std::string& symbol) {
  Json records = Json::array();
  std::set<std::string> seen;
  for (const char* kind : kKinds) {
    std::string after;
    for (int page = 1;; ++page) {
      space_read();
      const Json listed = rows(trade.pending_algo_orders(
          Json{{"ordType", kind}, {"instId", symbol}, {"limit", std::to_string(kPageSize)}, {"after", after}}));
      for (const Json& row : listed) {
        const std::string algo_id = text(row, "algoId");
        if (text(row, "instId") != symbol || algo_id.empty() || !seen.insert(algo_id).second) {
          throw ValidationError(symbol + "：条件委托列表身份重复或不完整，请重新检查");
        }
        std::string type = text(row, "ordType");
        if (type.empty()) type = kind;
        refuse_unfollowable(symbol, text(row, "state"));
        if (type != "conditional" || text(row, "state") != "live") {
          throw ValidationError(symbol + "：存在暂不支持登记的 " + type + " 委托");
        }
        Json record = definition(row, symbol);
        if (!child_ids(row).empty() || positive(member(row, "actualSz"))) {
          throw ValidationError(symbol + "：条件委托正在触发，请等待成交同步后重新检查");
        }
        record["state"] = "live";
        record["children"] = Json::array();
        record["settled"] = false;
        if (text(record, "closeFraction") == "1") record["full_close_applied"] = false;
        records.push_back(std::move(record));
      }
      if (listed.size() < kPageSize) break;
      const std::string next = text(listed.back(), "algoId");
      if (next == after || page >= kMaxPages) throw ValidationError(symbol + "：条件委托分页未完成，不能使用部分快照");
      after = next;
    }
  }
  return records;
}

std::map<std::string, Json> discover_children(Json& ledger, const std::string& symbol, ExchangeApi& trade) {
  std::map<std::string, Json> listed;
  for (const Json& record : pending(trade, symbol)) listed.emplace(text(record, "algoId"), record);
  std::set<std::string> enrolled_algos;
  for (const Json& record : member(ledger, "algos")) enrolled_algos.insert(text(record, "algoId"));
  for (const auto& [algo_id, record] : listed) {
    if (!enrolled_algos.contains(algo_id)) throw ConflictError(symbol + kNewAlgoMessage);
  }

  std::map<std::string, Json> details;
  Json new_orders = Json::array();
  for (Json& record : ledger["algos"]) {
    const std::string algo_id = text(record, "algoId");
    const auto pending_row = listed.find(algo_id);
    if (member(record, "settled") == Json(true)) {
      if (pending_row != listed.end()) throw ConflictError("已完成的条件单重新出现在挂单列表");
      continue;
    }
    Json row;
    if (pending_row != listed.end()) {
      row = pending_row->second;
    } else {
      space_read();
      const Json found = rows(trade.get_algo_order(Json{{"algoId", algo_id}}));
      if (found.size() != 1 || text(found[0], "algoId") != algo_id) {
        throw ConflictError(symbol + "：无法确认旧条件委托的状态");
      }
      row = found[0];
    }
    if (definition(row, symbol) != definition(record, symbol)) {
      throw ConflictError(symbol + "：旧条件止盈单参数已改变，请先对账");
    }
    const std::string stored_state = text(record, "state");
    const std::string state = text(row, "state");
    refuse_unfollowable(symbol, state);
    if (!known_state(state) || (stored_state != "live" && state != stored_state)) {
      throw ConflictError(symbol + "：旧条件单状态不明确或发生回退");
    }

    const std::vector<std::string> ids = child_ids(row);
    if (state == "live" && pending_row == listed.end()) throw ConflictError(symbol + "：条件委托快照发生变化，等待同步");
    if (ids.empty() && positive(member(row, "actualSz"))) throw ConflictError(symbol + "：条件单已生成订单但缺少编号");
    std::set<std::string> distinct;
    bool ids_ok = true;
    for (const std::string& id : ids) ids_ok = ids_ok && !id.empty() && distinct.insert(id).second;
    for (const Json& child : member(record, "children")) {
      ids_ok = ids_ok && child.is_string() && distinct.contains(child.get<std::string>());
    }
    if (state == "effective") ids_ok = ids_ok && !ids.empty();
    if (state == "live") ids_ok = ids_ok && ids.empty();
    if (!ids_ok) throw ConflictError(symbol + "：条件单触发订单编号未完整同步，请稍后重试");

    const bool full_close = text(record, "closeFraction") == "1";
    for (const std::string& id : ids) {
      const Json* enrolled = nullptr;
      for (const Json& order : ledger["orders"]) {
        if (text(order, "ordId") == id) enrolled = &order;
      }
      for (const Json& order : new_orders) {
        if (text(order, "ordId") == id) enrolled = &order;
      }
      if (enrolled != nullptr) {
        if (text(*enrolled, "origin_algo") != algo_id) throw ConflictError("条件单生成订单与已登记普通委托冲突");
        continue;
      }
      const Json found = rows(trade.get_order(Json{{"instId", symbol}, {"ordId", id}}));
      if (found.size() != 1 || text(found[0], "ordId") != id) throw ConflictError("条件单生成订单查询不完整");
      const Json& order = found[0];
      child_identity(order, record, symbol);
      Json child = Json::object();
      for (const char* key : kOrderKeys) child[key] = member(order, key);
      child["origin_algo"] = algo_id;
      child["accFillSz"] = "0";
      child["state"] = "live";
      child["px"] = text(order, "px").empty() ? "0" : text(order, "px");
      if (full_close) child["tdMode"] = member(order, "tdMode");
      new_orders.push_back(std::move(child));
      details[id] = order;
    }
    record["state"] = state;
    record["children"] = Json(ids);
  }
  for (Json& order : new_orders) ledger["orders"].push_back(std::move(order));
  return details;
}

void finish(Json& ledger) {
  if (!ledger.contains("algos") || !ledger["algos"].is_array()) return;
  for (Json& algo : ledger["algos"]) {
    if (text(algo, "state") == "live") continue;
    bool settled = true;
    for (const Json& child : member(algo, "children")) {
      bool ended = false;
      for (const Json& order : ledger["orders"]) {
        if (child.is_string() && text(order, "ordId") == child.get<std::string>()) {
          ended = terminal_state(text(order, "state"));
        }
      }
      settled = settled && ended;
    }
    algo["settled"] = settled;
  }
}

}  // namespace harbrook::conditional
