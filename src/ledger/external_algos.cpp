#include "ledger/external_algos.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/errors.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"

namespace harbrook {

using ledger::exact;
using ledger::member;
using ledger::text;

namespace {

const char* const kKeys[] = {"instId",      "algoId",   "ordType",         "side",        "posSide",
                             "sz",          "reduceOnly", "tpTriggerPx",   "tpOrdPx",     "tpTriggerPxType",
                             "slTriggerPx", "closeFraction", "tdMode"};
const char* const kStates[] = {"live", "effective", "canceled", "order_failed"};

bool known_state(const std::string& state) {
  for (const char* s : kStates) {
    if (state == s) return true;
  }
  return false;
}

bool empty_or_absent(const Json& record, const char* key) {
  const Json& v = member(record, key);
  return v.is_null() || (v.is_string() && v.get<std::string>().empty());
}

bool full_position(const Json& row) { return text(row, "closeFraction") == "1"; }

bool positive(const Json& value) {
  auto d = exact(value);
  return d && Decimal() < *d;
}

bool minus_one(const Json& value) {
  auto d = exact(value);
  return d && *d == Decimal(-1);
}

std::string closing_side(const std::string& pos_side) { return pos_side == "long" ? "sell" : "buy"; }

}  // namespace

std::string normalized_decimal_text(const std::string& input) {
  auto d = Decimal::parse(input);
  return d ? d->normalized().text() : "";
}

Json definition(const Json& row, const std::string& symbol) {
  const std::string pos_side = text(row, "posSide");
  const Json& reduce_only = member(row, "reduceOnly");
  const Json& sub_algos = member(row, "subAlgoIdList");
  const bool sub_empty = !holds_value(sub_algos);
  const std::string fraction = text(row, "closeFraction");
  if (!row.is_object() || text(row, "instId") != symbol || text(row, "algoId").empty() ||
      text(row, "ordType") != "conditional" || (pos_side != "long" && pos_side != "short") ||
      text(row, "side") != closing_side(pos_side) ||
      !(reduce_only == Json("true") || reduce_only == Json(true)) || !(fraction.empty() || fraction == "1") ||
      !empty_or_absent(row, "slTriggerPx") || !sub_empty) {
    throw ValidationError(symbol + "：旧条件单仅支持固定张数或整仓、只减仓的单向止盈；止损组合及移动委托需另行核对");
  }
  const bool full = full_position(row);
  if (full && !(empty_or_absent(row, "sz") && text(row, "tpOrdPx") == "-1" && text(row, "tdMode") == "cross")) {
    throw ValidationError(symbol + "：整仓止盈要求全仓模式、空张数及市价执行");
  }
  if ((!full && !positive(member(row, "sz"))) || !positive(member(row, "tpTriggerPx"))) {
    throw ValidationError(symbol + "：旧条件止盈单张数或触发价无效");
  }
  if (!minus_one(member(row, "tpOrdPx")) && !positive(member(row, "tpOrdPx"))) {
    throw ValidationError(symbol + "：旧条件止盈委托价格无效");
  }
  std::string trigger_type = text(row, "tpTriggerPxType");
  if (trigger_type.empty()) trigger_type = "last";
  if (trigger_type != "last" && trigger_type != "index" && trigger_type != "mark") {
    throw ValidationError(symbol + "：旧条件止盈触发价格类型无效");
  }
  Json out = Json::object();
  for (const char* key : kKeys) out[key] = text(row, key);
  out["reduceOnly"] = "true";
  out["tpTriggerPxType"] = trigger_type;
  if (!full) out["sz"] = normalized_decimal_text(text(row, "sz"));
  out["tpTriggerPx"] = normalized_decimal_text(text(row, "tpTriggerPx"));
  out["tpOrdPx"] = normalized_decimal_text(text(row, "tpOrdPx"));
  return out;
}

void child_identity(const Json& order, const Json& algo, const std::string& symbol) {
  const bool market = minus_one(member(algo, "tpOrdPx"));
  const std::string named = text(order, "algoId");
  if (text(order, "instId") != symbol || text(order, "side") != text(algo, "side") ||
      text(order, "posSide") != text(algo, "posSide") || text(order, "ordType") != (market ? "market" : "limit") ||
      (!named.empty() && named != text(algo, "algoId"))) {
    throw ValidationError(symbol + "：条件单生成订单身份不一致");
  }
  if (full_position(algo) && text(order, "tdMode") != "cross") {
    throw ValidationError(symbol + "：整仓止盈成交不是全仓模式");
  }
  if (!market) {
    const Json& px = member(order, "px");
    const auto price = px.is_null() || (px.is_string() && px.get<std::string>().empty()) ? Decimal() : exact(px);
    const auto limit = exact(member(algo, "tpOrdPx"));
    if (!price || !limit || !(*price == *limit)) throw ValidationError(symbol + "：条件单生成限价发生变化");
  }
}

void validate_algos(const Json& ledger, const std::string& symbol) {
  const Json& algos = member(ledger, "algos");
  if (!algos.is_array()) throw ValidationError("旧条件单隔离记录不完整");
  const int version = member(ledger, "version").is_number() ? member(ledger, "version").get<int>() : 0;
  const Json& orders = member(ledger, "orders");
  std::map<std::string, const Json*> orders_by_id;
  if (orders.is_array()) {
    for (const Json& o : orders) orders_by_id[text(o, "ordId")] = &o;
  }

  std::set<std::string> algo_ids;
  std::map<std::string, std::string> child_owner;  // child ordId -> algoId
  std::set<std::string> full_children;
  for (const Json& record : algos) {
    definition(record, symbol);
    const bool full = full_position(record);
    const Json& applied = member(record, "full_close_applied");
    const Json& settled = member(record, "settled");
    const std::string state = text(record, "state");
    if (full && (version != 3 || !applied.is_boolean() ||
                 (applied.get<bool>() && !(settled == Json(true) && state == "effective")))) {
      throw ValidationError("整仓止盈恢复记录无效");
    }
    const std::string algo_id = text(record, "algoId");
    const Json& children = member(record, "children");
    bool identity_ok = algo_ids.insert(algo_id).second && known_state(state) && settled.is_boolean() &&
                       children.is_array();
    std::set<std::string> distinct;
    if (identity_ok) {
      for (const Json& c : children) {
        identity_ok = identity_ok && c.is_string() && !c.get<std::string>().empty() &&
                      distinct.insert(c.get<std::string>()).second;
      }
    }
    if (!identity_ok) throw ValidationError("旧条件单记录身份或状态无效");
    if (state == "live" && (!children.empty() || settled.get<bool>())) {
      throw ValidationError("未触发条件单不能记为完成");
    }
    if (state == "effective" && children.empty()) throw ValidationError("条件单已触发但缺少实际订单编号，等待同步");

    Decimal children_total;
    for (const Json& c : children) {
      const std::string child_id = c.get<std::string>();
      auto found = orders_by_id.find(child_id);
      if (found == orders_by_id.end() || child_owner.count(child_id) || text(*found->second, "origin_algo") != algo_id) {
        throw ValidationError("条件单生成订单归属冲突");
      }
      child_owner[child_id] = algo_id;
      if (full) full_children.insert(child_id);
      child_identity(*found->second, record, symbol);
      if (settled.get<bool>() && !terminal_state(text(*found->second, "state"))) {
        throw ValidationError("条件单成交未结束，不能记为完成");
      }
      if (auto sz = exact(member(*found->second, "sz"))) children_total = children_total + *sz;
    }
    if (!full) {
      auto limit = exact(member(record, "sz"));
      if (limit && *limit < children_total) throw ValidationError("条件单生成订单总量超过登记数量");
    }
  }

  if (orders.is_array()) {
    for (const Json& o : orders) {
      if (!member(o, "origin_algo").is_null() && !child_owner.count(text(o, "ordId"))) {
        throw ValidationError("存在未归属的条件单成交记录");
      }
    }
  }

  for (const char* side : {"long", "short"}) {
    Decimal reserved;
    for (const Json& record : algos) {
      if (text(record, "state") == "live" && !full_position(record) && text(record, "posSide") == side) {
        if (auto sz = exact(member(record, "sz"))) reserved = reserved + *sz;
      }
    }
    if (orders.is_array()) {
      for (const Json& o : orders) {
        if (text(o, "posSide") != side || text(o, "side") != closing_side(side)) continue;
        if (terminal_state(text(o, "state")) || full_children.count(text(o, "ordId"))) continue;
        auto sz = exact(member(o, "sz"));
        auto filled = exact(member(o, "accFillSz"));
        if (sz && filled) reserved = reserved + (*sz - *filled);
      }
    }
    const auto held = exact(member(member(ledger, "positions"), side));
    const Decimal tolerance = *Decimal::parse("0.00000001");  // the quantity tolerance
    if (held && *held + tolerance < reserved) {
      throw ValidationError(symbol + "：旧平仓挂单剩余总量超过旧仓，请调整旧委托后再开启新轮，避免影响新仓");
    }
  }
}

}  // namespace harbrook
