// Orders, fills and positions of the simulator.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "simulator/exchange.h"

namespace okxsim {
namespace {

constexpr double kEpsilon = 1e-9;

// Order types with a price that rest in the book: limit and post-only.
bool priced(const std::string& ord_type) { return ord_type == "limit" || ord_type == "post_only"; }
constexpr double kTakerRate = 0.0005;
constexpr double kMakerRate = 0.0002;

bool is_alnum_text(const std::string& text, size_t max_length) {
  if (text.size() > max_length) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); });
}

bool multiple_of(double value, double step) {
  if (!(step > 0)) return true;
  const double ratio = value / step;
  return std::fabs(ratio - std::round(ratio)) < 1e-7;
}

bool is_open(const Order& order) { return order.state == "live" || order.state == "partially_filled"; }

// In long/short mode buy+long and sell+short open; in net mode nothing is
// decided by the order alone.
bool opens_hedge(const std::string& side, const std::string& pos_side) {
  return (side == "buy") == (pos_side == "long");
}

std::string micros(int64_t ms) { return std::to_string(ms) + "000"; }

double contract_value(const Json& inst) {
  const double value = read_num(inst.value("ctVal", Json("1"))).value_or(1);
  const double mult = read_num(inst.value("ctMult", Json("1"))).value_or(1);
  return value * (mult > 0 ? mult : 1);
}

double notional_of(const Json& inst, double size, double price) {
  if (text_of(inst, "ctType") == "inverse") return std::fabs(size) * contract_value(inst);
  return std::fabs(size) * contract_value(inst) * price;
}

}  // namespace

Answer Exchange::place_order_locked(Account& account, const Json& p, bool manual) {
  const int64_t now = now_ms_locked();
  for (const char* key : {"instId", "tdMode", "side", "ordType", "sz"}) {
    if (text_of(p, key).empty()) return error_answer(400, "50014", std::string("Parameter ") + key + " can not be empty.");
  }
  const std::string inst_id = text_of(p, "instId");
  const std::string cl_ord_id = text_of(p, "clOrdId");
  const std::string tag = text_of(p, "tag");
  auto reject = [&](const std::string& code, const std::string& msg) {
    Json item{{"clOrdId", cl_ord_id}, {"ordId", ""},   {"tag", tag},       {"ts", std::to_string(now)},
              {"sCode", code},        {"sMsg", msg},   {"subCode", ""}};
    Json body = envelope("1", "All operations failed", Json::array({item}));
    body["inTime"] = micros(now);
    body["outTime"] = micros(now);
    return Answer{200, body, "", {}};
  };
  const Json* inst = instrument_locked(inst_id);
  if (inst == nullptr || text_of(*inst, "state") != "live") {
    return reject("51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  }
  const std::string side = text_of(p, "side");
  if (side != "buy" && side != "sell") return reject("51000", "Parameter side error");
  const std::string td_mode = text_of(p, "tdMode");
  if (td_mode != "cross" && td_mode != "isolated") return reject("51000", "Parameter tdMode error");
  const bool net = account.profile.pos_mode == "net_mode";
  std::string pos_side = text_of(p, "posSide");
  if (net) {
    if (!pos_side.empty() && pos_side != "net") return reject("51000", "Parameter posSide error ");
    pos_side = "net";
  } else if (pos_side != "long" && pos_side != "short") {
    return reject("51000", "Parameter posSide error ");
  }
  const std::string ord_type = text_of(p, "ordType");
  if (ord_type != "market" && !priced(ord_type)) return reject("51000", "Parameter ordType error");
  const auto size = read_num(p["sz"]);
  if (!size || *size <= 0) return reject("51000", "Parameter sz error");
  const double lot = read_num(inst->value("lotSz", Json("1"))).value_or(1);
  const double min_size = read_num(inst->value("minSz", Json("1"))).value_or(1);
  if (*size + kEpsilon < min_size) return reject("51020", "Your order should meet or exceed the minimum order amount.");
  if (!multiple_of(*size, lot)) return reject("51121", "Order quantity must be a multiple of the lot size.");
  double limit_px = 0;
  if (priced(ord_type)) {
    const auto px = p.contains("px") ? read_num(p["px"]) : std::nullopt;
    if (!px || *px <= 0) return reject("51000", "Parameter px error");
    // A price between two ticks is refused like any malformed price.
    const double tick = read_num(inst->value("tickSz", Json(""))).value_or(0);
    if (!multiple_of(*px, tick)) return reject("51000", "Parameter px error");
    limit_px = *px;
  }
  if (!is_alnum_text(cl_ord_id, 32)) return reject("51000", "Parameter clOrdId error");
  if (!is_alnum_text(tag, 16)) return reject("51000", "Parameter tag error");
  if (!cl_ord_id.empty()) {
    for (const Order& other : account.orders) {
      if (other.cl_ord_id == cl_ord_id && is_open(other)) return reject("51016", "Client order ID already exists.");
    }
  }
  const double market_px = price_locked(inst_id);
  const bool opening = net ? true : opens_hedge(side, pos_side);
  if (!net && !opening && *size > available_to_close_locked(account, inst_id, pos_side) + kEpsilon) {
    return reject("51169",
                  "Order failed because you don't have any positions in this direction for this contract to reduce or close.");
  }
  if (opening && text_of(*inst, "ctType") != "inverse") {
    double equity = 0, used = 0;
    for (const auto& [ccy, amount] : account.cash) {
      if (ccy == "USDT" || ccy == "USDC") equity += amount;
    }
    for (const auto& [key, position] : account.positions) {
      const Json* other = instrument_locked(position.inst_id);
      if (other == nullptr) continue;
      const double px = price_locked(position.inst_id);
      const double direction = position.pos_side == "short" ? -1 : 1;
      equity += (px - position.avg_px) * position.pos * direction * contract_value(*other);
      auto lever = account.leverage.find(scope_locked(position.inst_id));
      used += notional_of(*other, position.pos, px) / (lever == account.leverage.end() ? 10 : lever->second);
    }
    auto lever = account.leverage.find(scope_locked(inst_id));
    const double required =
        notional_of(*inst, *size, priced(ord_type) ? limit_px : market_px) /
        (lever == account.leverage.end() ? 10 : lever->second);
    if (required > equity - used + kEpsilon) {
      return reject("51008", "Order failed. Insufficient " + text_of(*inst, "settleCcy") + " margin in account");
    }
  }

  Order order;
  order.ord_id = next_id_locked();
  order.cl_ord_id = cl_ord_id;
  order.tag = tag;
  order.inst_id = inst_id;
  order.inst_type = text_of(*inst, "instType");
  order.side = side;
  order.pos_side = pos_side;
  order.ord_type = ord_type;
  order.td_mode = td_mode;
  order.stp_mode = text_of(p, "stpMode").empty() ? "cancel_maker" : text_of(p, "stpMode");
  order.source = manual ? "manual" : "";
  order.px = limit_px;
  order.sz = *size;
  order.c_time = order.u_time = now;
  order.fee_ccy = text_of(*inst, "settleCcy");
  auto lever = account.leverage.find(scope_locked(inst_id));
  order.lever = num(lever == account.leverage.end() ? 10 : lever->second);
  account.orders.push_back(order);
  Order& placed = account.orders.back();
  const bool crosses = ord_type == "market" || (side == "buy" ? market_px <= limit_px : market_px >= limit_px);
  if (crosses && ord_type == "post_only") {
    // A post-only order that would take liquidity is cancelled at once.
    placed.state = "canceled";
  } else if (crosses && partial_fill_ && !manual) {
    const double part = std::floor(placed.sz * *partial_fill_ / lot + kEpsilon) * lot;
    if (part > kEpsilon) fill_locked(account, placed, part, market_px, false);
    placed.state = "canceled";
    placed.u_time = now;
  } else if (crosses) {
    fill_locked(account, placed, placed.sz, market_px, false);
  }

  Json item{{"clOrdId", cl_ord_id}, {"ordId", placed.ord_id}, {"tag", tag},      {"ts", std::to_string(now)},
            {"sCode", "0"},         {"sMsg", "Order placed"},  {"subCode", ""}};
  Json body = envelope("0", "", Json::array({item}));
  body["inTime"] = micros(now);
  body["outTime"] = micros(now);
  return Answer{200, body, "", {}};
}

Order* Exchange::find_order_locked(Account& account, const Json& params) {
  const std::string inst_id = text_of(params, "instId");
  const std::string ord_id = text_of(params, "ordId");
  const std::string cl_ord_id = text_of(params, "clOrdId");
  for (auto it = account.orders.rbegin(); it != account.orders.rend(); ++it) {
    if (!inst_id.empty() && it->inst_id != inst_id) continue;
    if (!ord_id.empty() ? it->ord_id == ord_id : (!cl_ord_id.empty() && it->cl_ord_id == cl_ord_id)) return &*it;
  }
  return nullptr;
}

Answer Exchange::get_order_locked(Account& account, const Json& params) {
  if (text_of(params, "instId").empty()) return error_answer(400, "50014", "Parameter instId can not be empty.");
  if (text_of(params, "ordId").empty() && text_of(params, "clOrdId").empty()) {
    return error_answer(400, "50015", "Either parameter ordId or clOrdId is required.");
  }
  Order* order = find_order_locked(account, params);
  if (order == nullptr) return error_answer(200, "51603", "Order does not exist");
  return Answer{200, envelope("0", "", Json::array({order_json_locked(*order)})), "", {}};
}

Answer Exchange::cancel_order_locked(Account& account, const Json& params) {
  const int64_t now = now_ms_locked();
  if (text_of(params, "instId").empty()) return error_answer(400, "50014", "Parameter instId can not be empty.");
  Order* order = find_order_locked(account, params);
  Json item{{"clOrdId", text_of(params, "clOrdId")}, {"ordId", text_of(params, "ordId")}, {"ts", std::to_string(now)},
            {"sCode", "0"}, {"sMsg", ""}};
  Json body;
  if (order == nullptr || !is_open(*order)) {
    item["sCode"] = "51400";
    item["sMsg"] = "Order cancellation failed as the order has been filled, canceled or does not exist.";
    body = envelope("1", "All operations failed", Json::array({item}));
  } else {
    order->state = "canceled";
    order->u_time = now;
    item["ordId"] = order->ord_id;
    item["clOrdId"] = order->cl_ord_id;
    body = envelope("0", "", Json::array({item}));
  }
  body["inTime"] = micros(now);
  body["outTime"] = micros(now);
  return Answer{200, body, "", {}};
}

Answer Exchange::amend_order_locked(Account& account, const Json& params) {
  const int64_t now = now_ms_locked();
  if (text_of(params, "instId").empty()) return error_answer(400, "50014", "Parameter instId can not be empty.");
  Order* order = find_order_locked(account, params);
  Json item{{"clOrdId", text_of(params, "clOrdId")}, {"ordId", text_of(params, "ordId")},
            {"ts", std::to_string(now)}, {"reqId", text_of(params, "reqId")}, {"sCode", "0"}, {"sMsg", ""},
            {"subCode", ""}};
  auto finish = [&](bool ok) {
    Json body = ok ? envelope("0", "", Json::array({item})) : envelope("1", "All operations failed", Json::array({item}));
    body["inTime"] = micros(now);
    body["outTime"] = micros(now);
    return Answer{200, body, "", {}};
  };
  // 0 stands for "not given": OKX requires both to be positive when present.
  const double new_size = params.contains("newSz") ? read_num(params["newSz"]).value_or(0) : 0;
  const double new_px = params.contains("newPx") ? read_num(params["newPx"]).value_or(0) : 0;
  if (order == nullptr) {
    item["sCode"] = "51603";
    item["sMsg"] = "Order does not exist.";
    return finish(false);
  }
  item["ordId"] = order->ord_id;
  item["clOrdId"] = order->cl_ord_id;
  if (!is_open(*order)) {
    item["sCode"] = "51503";
    item["sMsg"] = "Your order has already been filled or canceled.";
    return finish(false);
  }
  if (new_size <= 0 && new_px <= 0) {
    item["sCode"] = "51500";
    item["sMsg"] = "You must enter a price, quantity, or TP/SL";
    return finish(false);
  }
  if (const Json* inst = instrument_locked(order->inst_id)) {
    const double tick = read_num(inst->value("tickSz", Json(""))).value_or(0);
    const double lot = read_num(inst->value("lotSz", Json(""))).value_or(0);
    if (new_px > 0 && !multiple_of(new_px, tick)) {
      item["sCode"] = "51000";
      item["sMsg"] = "Parameter newPx error";
      return finish(false);
    }
    if (new_size > 0 && !multiple_of(new_size, lot)) {
      item["sCode"] = "51121";
      item["sMsg"] = "Order quantity must be a multiple of the lot size.";
      return finish(false);
    }
  }
  if (new_size > 0) {
    if (new_size <= order->acc_fill + kEpsilon) {
      order->sz = order->acc_fill;
      order->state = "filled";
    } else {
      order->sz = new_size;
    }
  }
  if (new_px > 0 && priced(order->ord_type)) order->px = new_px;
  order->u_time = now;
  if (auto_fill_ && is_open(*order)) match_resting_locked(order->inst_id);
  return finish(true);
}

double Exchange::available_to_close_locked(const Account& account, const std::string& inst_id,
                                           const std::string& pos_side) const {
  auto it = account.positions.find({inst_id, pos_side});
  double available = it == account.positions.end() ? 0 : it->second.pos;
  for (const Order& order : account.orders) {
    if (order.inst_id == inst_id && order.pos_side == pos_side && is_open(order) && !opens_hedge(order.side, pos_side)) {
      available -= order.sz - order.acc_fill;
    }
  }
  return available;
}

void Exchange::apply_position_locked(Account& account, const Json& inst, const Order& order, double size, double price,
                                     double* pnl) {
  const int64_t now = now_ms_locked();
  const double ct_value = contract_value(inst);
  auto key = std::make_pair(order.inst_id, order.pos_side);
  Position& position = account.positions[key];
  if (position.inst_id.empty()) {
    position.inst_id = order.inst_id;
    position.pos_side = order.pos_side;
  }
  auto lever = account.leverage.find(scope_locked(order.inst_id));
  const std::string lever_text = num(lever == account.leverage.end() ? 10 : lever->second);
  auto open = [&](double signed_size) {
    if (std::fabs(position.pos) < kEpsilon) {
      position = Position{order.inst_id, order.pos_side, next_id_locked(), 0, 0, 0, 0, 0, 0, 0, now, now};
    }
    const double held = std::fabs(position.pos);
    position.avg_px = (held * position.avg_px + std::fabs(signed_size) * price) / (held + std::fabs(signed_size));
    position.pos += signed_size;
    position.open_max = std::max(position.open_max, std::fabs(position.pos));
    position.u_time = now;
  };
  auto close = [&](double amount) {  // amount > 0, at most |pos|
    const double direction = position.pos_side == "short" || position.pos < 0 ? -1 : 1;
    const double gain = (price - position.avg_px) * amount * ct_value * direction;
    *pnl += gain;
    position.realized += gain;
    position.close_total += amount;
    position.close_value += amount * price;
    // Hedge-mode rows hold a positive size on both sides; a net row is signed.
    position.pos -= (position.pos < 0 ? -1 : 1) * amount;
    position.u_time = now;
    if (std::fabs(position.pos) < kEpsilon) {
      const std::string dir = direction > 0 ? "long" : "short";
      account.closed_positions.push_back(Json{
          {"instType", text_of(inst, "instType")}, {"instId", position.inst_id}, {"mgnMode", "cross"}, {"type", "2"},
          {"cTime", std::to_string(position.c_time)}, {"uTime", std::to_string(now)},
          {"openAvgPx", num(position.avg_px)}, {"nonSettleAvgPx", ""},
          {"closeAvgPx", num(position.close_value / position.close_total)}, {"posId", position.pos_id},
          {"openMaxPos", num(position.open_max)}, {"closeTotalPos", num(position.close_total)},
          {"realizedPnl", num(position.realized)}, {"settledPnl", ""}, {"pnlRatio", "0"}, {"fee", num(position.fee)},
          {"fundingFee", "0"}, {"liqPenalty", "0"}, {"pnl", num(position.realized - position.fee)},
          {"posSide", position.pos_side}, {"lever", lever_text}, {"direction", dir}, {"triggerPx", ""},
          {"uly", text_of(inst, "uly")}, {"ccy", text_of(inst, "settleCcy")}});
      position.pos = 0;
    }
  };
  if (order.pos_side != "net") {
    if (opens_hedge(order.side, order.pos_side)) {
      open(size);
    } else {
      close(std::min(size, position.pos));
    }
  } else {
    const double delta = order.side == "buy" ? size : -size;
    if (std::fabs(position.pos) < kEpsilon || (position.pos > 0) == (delta > 0)) {
      open(delta);
    } else {
      const double closing = std::min(size, std::fabs(position.pos));
      close(closing);
      if (size - closing > kEpsilon) open(delta > 0 ? size - closing : -(size - closing));
    }
  }
  if (std::fabs(position.pos) < kEpsilon) account.positions.erase(key);
}

void Exchange::fill_locked(Account& account, Order& order, double size, double price, bool maker) {
  const Json* inst = instrument_locked(order.inst_id);
  if (inst == nullptr || size <= 0) return;
  const int64_t now = now_ms_locked();
  double pnl = 0;
  apply_position_locked(account, *inst, order, size, price, &pnl);
  order.avg_px = (order.avg_px * order.acc_fill + price * size) / (order.acc_fill + size);
  order.acc_fill += size;
  order.fill_sz = size;
  order.fill_px = price;
  order.fill_time = order.u_time = now;
  order.trade_id = next_id_locked();
  order.state = order.acc_fill + kEpsilon >= order.sz ? "filled" : "partially_filled";
  double notional = notional_of(*inst, size, price);
  if (text_of(*inst, "ctType") == "inverse") notional /= price;
  const double fee = -notional * (maker ? kMakerRate : kTakerRate);
  order.fee += fee;
  auto position = account.positions.find({order.inst_id, order.pos_side});
  if (position != account.positions.end()) position->second.fee -= fee;
  const std::string ccy = text_of(*inst, "settleCcy");
  account.cash[ccy] += pnl + fee;
  std::string sub_type = order.side == "buy" ? "1" : "2";
  if (order.pos_side == "long") sub_type = order.side == "buy" ? "3" : "5";
  if (order.pos_side == "short") sub_type = order.side == "sell" ? "4" : "6";
  const std::string bill_id = next_id_locked();
  account.fills.push_back(Json{{"instType", order.inst_type}, {"instId", order.inst_id}, {"tradeId", order.trade_id},
                               {"ordId", order.ord_id}, {"clOrdId", order.cl_ord_id}, {"billId", bill_id},
                               {"subType", sub_type}, {"tag", order.tag}, {"fillPx", num(price)},
                               {"fillSz", num(size)}, {"fillIdxPx", num(price)}, {"fillPnl", num(pnl)},
                               {"fillMarkPx", num(price)}, {"side", order.side}, {"posSide", order.pos_side},
                               {"execType", maker ? "M" : "T"}, {"feeCcy", ccy}, {"fee", num(fee)},
                               {"ts", std::to_string(now)}, {"fillTime", std::to_string(now)}});
  account.bills.push_back(Json{{"bal", num(account.cash[ccy])}, {"balChg", num(pnl + fee)}, {"billId", bill_id},
                               {"ccy", ccy}, {"clOrdId", order.cl_ord_id}, {"execType", maker ? "M" : "T"},
                               {"fee", num(fee)}, {"fillTime", std::to_string(now)}, {"from", ""},
                               {"instId", order.inst_id}, {"instType", order.inst_type}, {"interest", "0"},
                               {"mgnMode", "cross"}, {"notes", ""}, {"ordId", order.ord_id}, {"pnl", num(pnl)},
                               {"posBal", "0"}, {"posBalChg", "0"}, {"px", num(price)}, {"subType", sub_type},
                               {"sz", num(size)}, {"tag", order.tag}, {"to", ""}, {"tradeId", order.trade_id},
                               {"ts", std::to_string(now)}, {"type", "2"}});
}

void Exchange::match_resting_locked(const std::string& inst_id) {
  const double price = price_locked(inst_id);
  for (auto& [name, account] : accounts_) {
    for (Order& order : account.orders) {
      if (order.inst_id != inst_id || !priced(order.ord_type) || !is_open(order)) continue;
      const bool crossed = order.side == "buy" ? price <= order.px : price >= order.px;
      if (!crossed) continue;
      double size = order.sz - order.acc_fill;
      if (order.pos_side != "net" && !opens_hedge(order.side, order.pos_side)) {
        auto position = account.positions.find({inst_id, order.pos_side});
        const double held = position == account.positions.end() ? 0 : position->second.pos;
        if (held < size) size = held;
        if (size <= kEpsilon) {
          // Nothing left to close: the exchange withdraws a closing order like this.
          order.state = "canceled";
          order.u_time = now_ms_locked();
          continue;
        }
      }
      fill_locked(account, order, size, order.px, true);
    }
  }
}

Json Exchange::order_json_locked(const Order& o) const {
  return Json{{"instType", o.inst_type}, {"instId", o.inst_id}, {"tgtCcy", ""}, {"ccy", ""}, {"ordId", o.ord_id},
              {"clOrdId", o.cl_ord_id}, {"tag", o.tag}, {"px", priced(o.ord_type) ? num(o.px) : ""},
              {"pxUsd", ""}, {"pxVol", ""}, {"pxType", ""}, {"sz", num(o.sz)}, {"pnl", "0"},
              {"ordType", o.ord_type}, {"side", o.side}, {"posSide", o.pos_side}, {"tdMode", o.td_mode},
              {"accFillSz", num(o.acc_fill)}, {"fillPx", o.acc_fill > 0 ? num(o.fill_px) : ""},
              {"tradeId", o.trade_id}, {"fillSz", num(o.fill_sz)},
              {"fillTime", o.fill_time ? std::to_string(o.fill_time) : ""},
              {"avgPx", o.acc_fill > 0 ? num(o.avg_px) : ""}, {"state", o.state}, {"stpId", ""},
              {"stpMode", o.stp_mode}, {"lever", o.lever}, {"attachAlgoClOrdId", ""}, {"tpTriggerPx", ""},
              {"tpTriggerPxType", ""}, {"tpOrdPx", ""}, {"slTriggerPx", ""}, {"slTriggerPxType", ""},
              {"slOrdPx", ""}, {"attachAlgoOrds", Json::array()}, {"linkedAlgoOrd", Json{{"algoId", ""}}},
              {"feeCcy", o.fee_ccy}, {"fee", num(o.fee)}, {"rebateCcy", o.fee_ccy}, {"rebate", "0"},
              {"source", o.source}, {"category", "normal"}, {"reduceOnly", "false"}, {"isTpLimit", "false"},
              {"cancelSource", ""}, {"cancelSourceReason", ""}, {"quickMgnType", ""}, {"algoClOrdId", ""},
              {"algoId", o.algo_id}, {"uTime", std::to_string(o.u_time)}, {"cTime", std::to_string(o.c_time)}};
}

Json Exchange::position_json_locked(const Account& account, const Position& p) const {
  const Json* inst = instrument_locked(p.inst_id);
  const Json empty = Json::object();
  const Json& row = inst == nullptr ? empty : *inst;
  const double price = price_locked(p.inst_id);
  const double direction = p.pos_side == "short" || p.pos < 0 ? -1 : 1;
  const double upl = (price - p.avg_px) * std::fabs(p.pos) * direction * contract_value(row);
  auto lever = account.leverage.find(scope_locked(p.inst_id));
  const double lever_value = lever == account.leverage.end() ? 10 : lever->second;
  const double notional = notional_of(row, p.pos, price);
  const double margin = notional / lever_value;
  const double avail = p.pos_side == "net" ? std::fabs(p.pos) : available_to_close_locked(account, p.inst_id, p.pos_side);
  return Json{{"adl", "1"}, {"availPos", num(avail)}, {"avgPx", num(p.avg_px)}, {"bePx", ""},
              {"cTime", std::to_string(p.c_time)}, {"ccy", text_of(row, "settleCcy")}, {"closeOrderAlgo", Json::array()},
              {"fee", num(-p.fee)}, {"fundingFee", "0"}, {"idxPx", num(price)}, {"imr", num(margin)},
              {"instId", p.inst_id}, {"instType", text_of(row, "instType")}, {"interest", ""}, {"last", num(price)},
              {"lever", num(lever_value)}, {"liab", ""}, {"liabCcy", ""}, {"liqPenalty", "0"}, {"liqPx", ""},
              {"margin", ""}, {"markPx", num(price)}, {"mgnMode", "cross"}, {"mgnRatio", ""},
              {"mmr", num(margin * 0.1)}, {"notionalUsd", num(notional)}, {"optVal", ""}, {"pnl", num(p.realized)},
              {"pos", num(p.pos)}, {"posCcy", ""}, {"posId", p.pos_id}, {"posSide", p.pos_side},
              {"realizedPnl", num(p.realized - p.fee)}, {"tradeId", ""}, {"uTime", std::to_string(p.u_time)},
              {"upl", num(upl)}, {"uplLastPx", num(upl)}, {"uplRatio", num(margin > 0 ? upl / margin : 0)},
              {"uplRatioLastPx", num(margin > 0 ? upl / margin : 0)}, {"usdPx", "1"}};
}

// --- control operations on orders and positions -----------------------------

Json Exchange::manual_order(const std::string& name, const Json& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json fields = params;
  if (!fields.contains("tdMode")) fields["tdMode"] = "cross";
  return place_order_locked(account_locked(name), fields, true).body;
}

void Exchange::fill_order(const std::string& name, const std::string& ord_id, std::optional<double> size,
                          std::optional<double> price) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  Order* order = find_order_locked(account, Json{{"ordId", ord_id}});
  if (order == nullptr || !is_open(*order)) throw std::runtime_error("no open order " + ord_id);
  const double remaining = order->sz - order->acc_fill;
  const double amount = size.value_or(remaining);
  if (amount <= 0 || amount > remaining + kEpsilon) throw std::runtime_error("fill size out of range");
  const double px = price.value_or(priced(order->ord_type) ? order->px : price_locked(order->inst_id));
  fill_locked(account, *order, amount, px, priced(order->ord_type));
}

void Exchange::cancel_order(const std::string& name, const std::string& ord_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Order* order = find_order_locked(account_locked(name), Json{{"ordId", ord_id}});
  if (order == nullptr || !is_open(*order)) throw std::runtime_error("no open order " + ord_id);
  order->state = "canceled";
  order->u_time = now_ms_locked();
}

void Exchange::set_position(const std::string& name, const std::string& inst_id, const std::string& pos_side,
                            double pos, double avg_px) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  const int64_t now = now_ms_locked();
  if (pos == 0) {
    account.positions.erase({inst_id, pos_side});
    return;
  }
  account.positions[{inst_id, pos_side}] =
      Position{inst_id, pos_side, next_id_locked(), pos, avg_px, 0, 0, std::fabs(pos), 0, 0, now, now};
}

std::string Exchange::add_algo_order(const std::string& name, const Json& fields) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  const int64_t now = now_ms_locked();
  const std::string inst_id = text_of(fields, "instId");
  const Json* inst = instrument_locked(inst_id);
  Json record{{"instType", inst ? text_of(*inst, "instType") : ""}, {"instId", inst_id}, {"ccy", ""}, {"ordId", ""},
              {"ordIdList", Json::array()}, {"algoId", next_id_locked()}, {"clOrdId", ""}, {"sz", ""},
              {"closeFraction", ""}, {"ordType", "conditional"}, {"side", ""}, {"posSide", ""}, {"tdMode", "cross"},
              {"tgtCcy", ""}, {"state", "live"}, {"lever", ""}, {"tpTriggerPx", ""}, {"tpTriggerPxType", ""},
              {"tpOrdPx", ""}, {"slTriggerPx", ""}, {"slTriggerPxType", ""}, {"slOrdPx", ""}, {"triggerPx", ""},
              {"triggerPxType", ""}, {"ordPx", ""}, {"actualSz", "0"}, {"tag", ""}, {"actualPx", ""},
              {"actualSide", ""}, {"triggerTime", ""}, {"callbackRatio", ""}, {"callbackSpread", ""},
              {"activePx", ""}, {"moveTriggerPx", ""}, {"reduceOnly", "false"}, {"algoClOrdId", ""},
              {"attachAlgoOrds", Json::array()}, {"linkedOrd", Json{{"ordId", ""}}}, {"failCode", "0"},
              {"last", num(price_locked(inst_id))}, {"cTime", std::to_string(now)}, {"uTime", std::to_string(now)}};
  for (const auto& [key, value] : fields.items()) record[key] = value;
  account.algos.push_back(record);
  return text_of(record, "algoId");
}

void Exchange::set_algo_state(const std::string& name, const std::string& algo_id, const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Json& algo : account_locked(name).algos) {
    if (text_of(algo, "algoId") == algo_id) {
      algo["state"] = state;
      algo["uTime"] = std::to_string(now_ms_locked());
      return;
    }
  }
  throw std::runtime_error("no algo order " + algo_id);
}

std::string Exchange::trigger_algo(const std::string& name, const std::string& algo_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  for (Json& algo : account.algos) {
    if (text_of(algo, "algoId") != algo_id) continue;
    if (text_of(algo, "state") != "live") throw std::runtime_error("algo order is not live");
    const std::string inst_id = text_of(algo, "instId");
    const Json* inst = instrument_locked(inst_id);
    if (inst == nullptr) throw std::runtime_error("unknown instrument " + inst_id);
    // The execution price of the leg that fires: a trigger order's order price,
    // a take-profit leg's (or, without one, the stop-loss leg's) order price; a
    // trailing stop always executes at market. "-1" or empty means market.
    const std::string type = text_of(algo, "ordType");
    const bool take_profit = !text_of(algo, "tpTriggerPx").empty();
    std::string leg_px;
    if (type == "trigger") {
      leg_px = text_of(algo, "orderPx").empty() ? text_of(algo, "ordPx") : text_of(algo, "orderPx");
    } else if (type != "move_order_stop") {
      leg_px = take_profit ? text_of(algo, "tpOrdPx") : text_of(algo, "slOrdPx");
    }
    const bool at_market = leg_px.empty() || leg_px == "-1";
    const double limit = at_market ? 0 : read_num(Json(leg_px)).value_or(0);
    const bool limit_px = !at_market && limit > 0;
    Order order;
    order.ord_id = next_id_locked();
    order.inst_id = inst_id;
    order.inst_type = text_of(*inst, "instType");
    order.side = text_of(algo, "side");
    order.pos_side = text_of(algo, "posSide").empty() ? "net" : text_of(algo, "posSide");
    order.ord_type = limit_px ? "limit" : "market";
    order.px = limit_px ? limit : 0;
    order.td_mode = text_of(algo, "tdMode").empty() ? "cross" : text_of(algo, "tdMode");
    order.stp_mode = "cancel_maker";
    order.algo_id = algo_id;
    order.c_time = order.u_time = now_ms_locked();
    order.fee_ccy = text_of(*inst, "settleCcy");
    order.lever = "10";
    double size = read_num(algo.value("sz", Json(""))).value_or(0);
    if (text_of(algo, "closeFraction") == "1") {
      auto position = account.positions.find({inst_id, order.pos_side});
      size = position == account.positions.end() ? 0 : std::fabs(position->second.pos);
    }
    order.sz = size;
    const double px = price_locked(inst_id);
    account.orders.push_back(order);
    if (size > 0 && !limit_px) fill_locked(account, account.orders.back(), size, px, false);
    algo["state"] = "effective";
    algo["ordIdList"] = Json::array({order.ord_id});
    algo["actualSz"] = num(size);
    algo["actualPx"] = num(limit_px ? limit : px);
    algo["actualSide"] = type == "trigger" ? "" : (take_profit ? "tp" : "sl");
    algo["triggerTime"] = algo["uTime"] = std::to_string(now_ms_locked());
    // A limit child rests like any limit order and fills once the price reaches it.
    if (limit_px && auto_fill_) match_resting_locked(inst_id);
    return order.ord_id;
  }
  throw std::runtime_error("no algo order " + algo_id);
}

Json Exchange::order(const std::string& name, const std::string& ord_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Order* order = find_order_locked(account_locked(name), Json{{"ordId", ord_id}});
  return order == nullptr ? Json() : order_json_locked(*order);
}

Json Exchange::orders(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json out = Json::array();
  for (const Order& order : account_locked(name).orders) out.push_back(order_json_locked(order));
  return out;
}

Json Exchange::positions(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& account = account_locked(name);
  Json out = Json::array();
  for (const auto& [key, position] : account.positions) out.push_back(position_json_locked(account, position));
  return out;
}

Json Exchange::fills(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& fills = account_locked(name).fills;
  return Json(std::vector<Json>(fills.rbegin(), fills.rend()));
}

}  // namespace okxsim
