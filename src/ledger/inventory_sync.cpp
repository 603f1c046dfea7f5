// Synchronising an inventory ledger with the exchange: the enrolled orders
// that have not ended are followed through the contract's pending-orders list
// (one read per 100 orders, paged by ordId); only an order that has left the
// list is read by its id, to learn how it ended. Their new fills move the
// enrolled position of its side.
//
// Ledgers of version 2 and 3 first bring their conditional orders up to date:
// the child orders a triggered conditional order created join the enrolled
// orders from 0 filled, so their fills reach the enrolled position in the same
// pass; afterwards records whose children all ended are settled.

#include <map>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "exchange/exchange_api.h"
#include "ledger/conditional_orders.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"
#include "ledger/manual_reconciliation.h"
#include "ledger/order_answer.h"

namespace harbrook {

using ledger::dec;
using ledger::exact;
using ledger::member;
using ledger::text;

namespace {

constexpr size_t kAmendmentsKept = 50;
constexpr size_t kPendingPage = 100;
// OKX keeps at most 500 pending orders per instrument: six pages always end.
constexpr int kPendingPages = 6;

// The contract's pending orders by ordId, all pages of them.
std::map<std::string, Json> pending_by_id(ExchangeApi& trade_api, const std::string& symbol) {
  std::map<std::string, Json> out;
  std::string after;
  for (int page = 1;; ++page) {
    const Json listed = rows(trade_api.pending_orders(
        Json{{"instId", symbol}, {"limit", std::to_string(kPendingPage)}, {"after", after}}));
    for (const Json& row : listed) {
      if (text(row, "instId") != symbol || text(row, "ordId").empty()) throw ConflictError("旧挂单列表不完整");
      out[text(row, "ordId")] = row;
    }
    if (listed.size() < kPendingPage) return out;
    const std::string next = text(listed.back(), "ordId");
    if (next == after || page >= kPendingPages) throw ConflictError("旧挂单列表分页未完成，暂停新策略并保留旧单");
    after = next;
  }
}

bool same_number(const Json& a, const Json& b) {
  const auto x = exact(a);
  const auto y = exact(b);
  return x && y && *x == *y;
}

// The conditional-order record a child order came from, or null.
const Json* origin_of(const Json& ledger, const Json& order) {
  const std::string algo_id = text(order, "origin_algo");
  if (algo_id.empty()) return nullptr;
  for (const Json& algo : member(ledger, "algos")) {
    if (text(algo, "algoId") == algo_id) return &algo;
  }
  return nullptr;
}

}  // namespace

Json sync(const Json& source, const std::string& symbol, ExchangeApi& trade_api) {
  validate(source, symbol);
  Json ledger = source;
  const int version = ledger["version"].get<int>();

  Decimal long_side = exact(ledger["positions"]["long"]).value();
  Decimal short_side = exact(ledger["positions"]["short"]).value();
  bool long_moved = false;
  bool short_moved = false;
  // Collected apart and added after the walk: adding a key to the ledger would
  // move the order records the walk holds references to.
  Json amendments = Json::array();
  std::map<std::string, Json> details;
  if (version >= 2) details = conditional::discover_children(ledger, symbol, trade_api);
  bool follow = false;
  for (const Json& order : ledger["orders"]) {
    follow = follow || (!terminal_state(text(order, "state")) && !details.contains(text(order, "ordId")));
  }
  const std::map<std::string, Json> listed = follow ? pending_by_id(trade_api, symbol) : std::map<std::string, Json>();
  for (Json& order : ledger["orders"]) {
    if (terminal_state(text(order, "state"))) continue;
    const std::string ord_id = text(order, "ordId");
    Json found;
    if (auto known = details.find(ord_id); known != details.end()) {
      found = Json::array({known->second});
    } else if (auto pending = listed.find(ord_id); pending != listed.end()) {
      found = Json::array({pending->second});
    } else {
      found = rows(trade_api.get_order(Json{{"instId", symbol}, {"ordId", ord_id}}));
    }
    if (found.size() != 1) throw ConflictError("旧挂单查询结果不完整");
    const Json& row = found[0];

    for (const char* key : {"instId", "ordId", "side", "posSide", "ordType"}) {
      if (text(row, key) != text(order, key)) {
        throw ConflictError("旧挂单 " + ord_id + " 身份、方向或数量发生变化，暂停新策略并保留旧单");
      }
    }
    if (!same_number(member(row, "sz"), member(order, "sz"))) {
      throw ConflictError("旧挂单 " + ord_id + " 身份、方向或数量发生变化，暂停新策略并保留旧单");
    }

    const Json* origin = origin_of(ledger, order);
    if (text(order, "ordType") == "limit" && !same_number(member(row, "px"), member(order, "px"))) {
      const auto new_price = exact(member(row, "px"));
      if (origin != nullptr || !member(order, "origin_algo").is_null() || !new_price || new_price->sign() <= 0) {
        throw ConflictError("旧挂单 " + ord_id + " 价格变化无法确认，暂停新策略并保留旧单");
      }
      amendments.push_back(Json{{"ordId", ord_id},
                                {"field", "px"},
                                {"before", order["px"]},
                                {"after", row["px"]},
                                {"at", ledger_now()},
                                {"exchange_uTime", member(row, "uTime")}});
      order["px"] = row["px"];
    }

    const Decimal delta = dec(quantity(member(row, "accFillSz"))) - dec(quantity(member(order, "accFillSz")));
    if (delta.sign() < 0) throw ConflictError("旧挂单成交数量回退");
    const bool full_close_child = origin != nullptr && text(*origin, "closeFraction") == "1";
    if (full_close_child) {
      if (text(row, "tdMode") != "cross") throw ConflictError("整仓止盈成交模式发生变化");
      order["uTime"] = member(row, "uTime");
    } else {
      const std::string pos_side = text(order, "posSide");
      const bool opening = text(order, "side") == open_order_side(pos_side);
      Decimal& position = pos_side == "long" ? long_side : short_side;
      if (!delta.is_zero()) {
        position = opening ? position + delta : position - delta;
        (pos_side == "long" ? long_moved : short_moved) = true;
      }
    }
    order["accFillSz"] = row["accFillSz"];
    order["state"] = row["state"];
  }
  if (!amendments.empty()) {
    if (!ledger.contains("amendments") || !ledger["amendments"].is_array()) ledger["amendments"] = Json::array();
    for (Json& amendment : amendments) ledger["amendments"].push_back(std::move(amendment));
    ledger::keep_newest(ledger["amendments"], kAmendmentsKept);
  }
  // Unchanged sides keep their stored form, so an idle pass changes nothing.
  if (long_moved) ledger["positions"]["long"] = long_side.to_double();
  if (short_moved) ledger["positions"]["short"] = short_side.to_double();

  if (version >= 2) conditional::finish(ledger);
  validate(ledger, symbol);
  return ledger;
}

}  // namespace harbrook
