// Read operations of the simulator and the dispatch of every REST operation.

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "simulator/exchange.h"

namespace okxsim {
namespace {

int64_t cursor_value(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (...) {
    return 0;
  }
}

std::optional<Answer> read_limit(const Json& params, size_t max, size_t fallback, size_t* limit) {
  const std::string text = text_of(params, "limit");
  *limit = fallback;
  if (text.empty()) return std::nullopt;
  const auto value = read_num(Json(text));
  if (!value || *value < 1 || *value != std::floor(*value)) {
    return error_answer(400, "51000", "Parameter limit error");
  }
  *limit = std::min(max, static_cast<size_t>(*value));
  return std::nullopt;
}

enum class Ties { kCut, kKeep };

// Newest first; `after` keeps rows whose cursor is below it (or at it, when
// `inclusive`), `before` rows above it. With Ties::kKeep a full page also takes
// every further row sharing its last cursor value.
Answer page(const std::vector<Json>& rows_oldest_first, const char* cursor, const Json& params,
            const std::function<bool(const Json&)>& keep, bool inclusive = false, Ties ties = Ties::kCut) {
  size_t limit = 100;
  if (auto bad = read_limit(params, 100, 100, &limit)) return *bad;
  const std::string after = text_of(params, "after");
  const std::string before = text_of(params, "before");
  std::vector<const Json*> rows;
  for (const Json& row : rows_oldest_first) {
    if (keep && !keep(row)) continue;
    const int64_t value = cursor_value(text_of(row, cursor));
    if (!after.empty() && (inclusive ? value > cursor_value(after) : value >= cursor_value(after))) continue;
    if (!before.empty() && value <= cursor_value(before)) continue;
    rows.push_back(&row);
  }
  std::stable_sort(rows.begin(), rows.end(), [cursor](const Json* a, const Json* b) {
    return cursor_value(text_of(*a, cursor)) > cursor_value(text_of(*b, cursor));
  });
  Json data = Json::array();
  size_t count = std::min(limit, rows.size());
  if (ties == Ties::kKeep && count > 0) {
    const int64_t last = cursor_value(text_of(*rows[count - 1], cursor));
    while (count < rows.size() && cursor_value(text_of(*rows[count], cursor)) == last) ++count;
  }
  for (size_t i = 0; i < count; ++i) data.push_back(*rows[i]);
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

bool matches(const Json& row, const Json& params, const char* key) {
  const std::string wanted = text_of(params, key);
  if (wanted.empty()) return true;
  // OKX accepts comma lists for a few fields (instId on positions, ordType).
  std::stringstream list(wanted);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (text_of(row, key) == item) return true;
  }
  return false;
}

int64_t bar_ms(const std::string& bar) {
  static const std::map<std::string, int64_t> kBars = {
      {"1m", 60000},     {"3m", 180000},     {"5m", 300000},     {"15m", 900000},
      {"30m", 1800000},  {"1H", 3600000},    {"2H", 7200000},    {"4H", 14400000},
      {"6H", 21600000},  {"12H", 43200000},  {"1D", 86400000},   {"1W", 604800000}};
  auto it = kBars.find(bar);
  return it == kBars.end() ? 0 : it->second;
}

}  // namespace

Answer Exchange::dispatch_locked(const std::string& operation, Account* account, const Json& params) {
  if (operation == "instruments") return instruments_locked(params);
  if (operation == "candlesticks") return candles_locked(params);
  if (operation == "history_candles") return history_candles_locked(params);
  if (operation == "funding_rate_history") return funding_history_locked(params);
  if (operation == "server_time") {
    return Answer{200, envelope("0", "", Json::array({Json{{"ts", std::to_string(now_ms_locked())}}})), "", {}};
  }
  Account& a = *account;
  if (operation == "place_order") return place_order_locked(a, params, false);
  if (operation == "get_order") return get_order_locked(a, params);
  if (operation == "cancel_order") return cancel_order_locked(a, params);
  if (operation == "amend_order") return amend_order_locked(a, params);
  if (operation == "pending_orders") return pending_orders_locked(a, params);
  if (operation == "pending_algo_orders") return pending_algo_orders_locked(a, params);
  if (operation == "get_algo_order") return get_algo_order_locked(a, params);
  if (operation == "positions") return positions_locked(a, params);
  if (operation == "trading_balance") return balance_locked(a);
  if (operation == "account_config") return account_config_locked(a);
  if (operation == "get_leverage") return get_leverage_locked(a, params);
  if (operation == "set_leverage") return set_leverage_locked(a, params);
  if (operation == "funding_balances") return funding_balances_locked(a, params);
  if (operation == "fills_history") {
    if (text_of(params, "instType").empty()) return error_answer(400, "50014", "Parameter instType can not be empty.");
    return page(a.fills, "billId", params, [&](const Json& row) {
      return matches(row, params, "instType") && matches(row, params, "instId") && matches(row, params, "ordId");
    }, inclusive_cursor_);
  }
  if (operation == "positions_history") {
    // OKX returns every row sharing the boundary uTime on the same page.
    return page(a.closed_positions, "uTime", params, [&](const Json& row) {
      return matches(row, params, "instType") && matches(row, params, "instId");
    }, inclusive_cursor_, Ties::kKeep);
  }
  if (operation == "bills_archive") {
    return page(a.bills, "billId", params, [&](const Json& row) {
      return matches(row, params, "instType") && matches(row, params, "instId") && matches(row, params, "ccy");
    }, inclusive_cursor_);
  }
  if (operation == "withdrawal_history") {
    return page(a.withdrawals, "ts", params, [&](const Json& row) { return matches(row, params, "ccy"); },
                inclusive_cursor_);
  }
  return error_answer(404, "404", "Not Found");
}

Answer Exchange::pending_orders_locked(Account& account, const Json& params) {
  std::vector<Json> rows;
  for (const Order& order : account.orders) {
    if (order.state == "live" || order.state == "partially_filled") rows.push_back(order_json_locked(order));
  }
  return page(rows, "ordId", params, [&](const Json& row) {
    return matches(row, params, "instType") && matches(row, params, "instId") && matches(row, params, "ordType") &&
           matches(row, params, "state");
  }, inclusive_cursor_);
}

Answer Exchange::pending_algo_orders_locked(Account& account, const Json& params) {
  if (text_of(params, "ordType").empty()) return error_answer(400, "50014", "Parameter ordType can not be empty.");
  std::vector<Json> rows;
  for (const Json& algo : account.algos) {
    const std::string state = text_of(algo, "state");
    if (state == "live" || state == "pause") rows.push_back(algo);
  }
  return page(rows, "algoId", params, [&](const Json& row) {
    return matches(row, params, "ordType") && matches(row, params, "instType") && matches(row, params, "instId") &&
           matches(row, params, "algoId");
  }, inclusive_cursor_);
}

Answer Exchange::get_algo_order_locked(Account& account, const Json& params) {
  const std::string algo_id = text_of(params, "algoId");
  const std::string algo_cl = text_of(params, "algoClOrdId");
  if (algo_id.empty() && algo_cl.empty()) {
    return error_answer(400, "50015", "Either parameter algoId or algoClOrdId is required.");
  }
  for (const Json& algo : account.algos) {
    if (algo_id.empty() ? text_of(algo, "algoClOrdId") == algo_cl : text_of(algo, "algoId") == algo_id) {
      return Answer{200, envelope("0", "", Json::array({algo})), "", {}};
    }
  }
  return error_answer(200, "51603", "Order does not exist");
}

Answer Exchange::positions_locked(Account& account, const Json& params) {
  Json data = Json::array();
  std::vector<const Position*> rows;
  for (const auto& [key, position] : account.positions) rows.push_back(&position);
  std::sort(rows.begin(), rows.end(), [](const Position* a, const Position* b) { return a->c_time > b->c_time; });
  for (const Position* position : rows) {
    Json row = position_json_locked(account, *position);
    if (matches(row, params, "instType") && matches(row, params, "instId")) data.push_back(std::move(row));
  }
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

Answer Exchange::balance_locked(Account& account) {
  double upl = 0, imr = 0, mmr = 0, notional = 0;
  for (const auto& [key, position] : account.positions) {
    const Json row = position_json_locked(account, position);
    upl += read_num(row["upl"]).value_or(0);
    imr += read_num(row["imr"]).value_or(0);
    mmr += read_num(row["mmr"]).value_or(0);
    notional += read_num(row["notionalUsd"]).value_or(0);
  }
  double cash = 0;
  Json details = Json::array();
  for (const auto& [ccy, amount] : account.cash) {
    if (amount == 0) continue;
    if (ccy == "USDT" || ccy == "USDC") cash += amount;
    details.push_back(Json{{"ccy", ccy}, {"eq", num(amount + (ccy == "USDT" ? upl : 0))}, {"cashBal", num(amount)},
                           {"availBal", num(amount)}, {"availEq", num(amount)}, {"frozenBal", "0"},
                           {"ordFrozen", "0"}, {"upl", num(ccy == "USDT" ? upl : 0)}, {"eqUsd", num(amount)},
                           {"uTime", std::to_string(now_ms_locked())}});
  }
  const double equity = cash + upl;
  Json record{{"uTime", std::to_string(now_ms_locked())}, {"totalEq", num(equity)}, {"isoEq", "0"},
              {"adjEq", num(equity)}, {"availEq", num(equity - imr)}, {"ordFroz", "0"}, {"imr", num(imr)},
              {"mmr", num(mmr)}, {"borrowFroz", "0"}, {"mgnRatio", mmr > 0 ? num(equity / mmr) : ""},
              {"notionalUsd", num(notional)}, {"upl", num(upl)}, {"details", details}};
  return Answer{200, envelope("0", "", Json::array({record})), "", {}};
}

Answer Exchange::account_config_locked(Account& account) {
  Json record{{"uid", account.profile.uid},        {"mainUid", account.profile.uid}, {"acctLv", "2"},
              {"acctStpMode", "cancel_maker"},  {"posMode", account.profile.pos_mode}, {"autoLoan", false},
              {"greeksType", "PA"},             {"level", "Lv1"},         {"levelTmp", ""},
              {"ctIsoMode", "automatic"},       {"mgnIsoMode", "automatic"}, {"roleType", "0"},
              {"traderInsts", Json::array()},   {"spotRoleType", "0"},   {"spotTraderInsts", Json::array()},
              {"opAuth", "1"},                  {"kycLv", "2"},          {"label", "simulator"},
              {"ip", ""},                       {"perm", "read_only,trade"}, {"liquidationGear", "-1"},
              {"enableSpotBorrow", false},      {"spotBorrowAutoRepay", false}, {"type", "0"},
              {"settleCcy", "USDC"},            {"settleCcyList", Json::array({"USD", "USDC", "USDG"})}};
  return Answer{200, envelope("0", "", Json::array({record})), "", {}};
}

Answer Exchange::get_leverage_locked(Account& account, const Json& params) {
  if (text_of(params, "mgnMode").empty()) return error_answer(400, "50014", "Parameter mgnMode can not be empty.");
  if (text_of(params, "instId").empty()) return error_answer(400, "50014", "Parameter instId can not be empty.");
  Json data = Json::array();
  std::stringstream list(text_of(params, "instId"));
  std::string inst_id;
  while (std::getline(list, inst_id, ',')) {
    if (instrument_locked(inst_id) == nullptr) {
      return error_answer(200, "51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
    }
    auto lever = account.leverage.find(scope_locked(inst_id));
    const std::string text = num(lever == account.leverage.end() ? 10 : lever->second);
    const std::vector<std::string> sides = account.profile.pos_mode == "net_mode" ? std::vector<std::string>{"net"}
                                                                               : std::vector<std::string>{"long", "short"};
    for (const std::string& side : sides) {
      data.push_back(Json{{"ccy", ""}, {"instId", inst_id}, {"mgnMode", text_of(params, "mgnMode")},
                          {"posSide", side}, {"lever", text}});
    }
  }
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

Answer Exchange::set_leverage_locked(Account& account, const Json& params) {
  for (const char* key : {"lever", "mgnMode", "instId"}) {
    if (text_of(params, key).empty()) return error_answer(400, "50014", std::string("Parameter ") + key + " can not be empty.");
  }
  const std::string inst_id = text_of(params, "instId");
  const Json* inst = instrument_locked(inst_id);
  if (inst == nullptr) return error_answer(200, "51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  const auto lever = read_num(params["lever"]);
  if (!lever) return error_answer(400, "51000", "Parameter lever error");
  if (*lever < 1) return error_answer(400, "59105", "Leverage can't be less than 1");
  const double max = read_num(inst->value("lever", Json(""))).value_or(125);
  if (*lever > max) return error_answer(200, "59102", "Leverage exceeds the maximum limit. Please lower the leverage.");
  account.leverage[scope_locked(inst_id)] = *lever;
  Json record{{"lever", num(*lever)}, {"mgnMode", text_of(params, "mgnMode")}, {"instId", inst_id}, {"posSide", ""}};
  return Answer{200, envelope("0", "", Json::array({record})), "", {}};
}

Answer Exchange::funding_balances_locked(Account& account, const Json& params) {
  Json data = Json::array();
  for (const auto& [ccy, amount] : account.funding) {
    if (amount <= 0) continue;
    Json row{{"availBal", num(amount)}, {"bal", num(amount)}, {"ccy", ccy}, {"frozenBal", "0"}};
    if (matches(row, params, "ccy")) data.push_back(std::move(row));
  }
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

Answer Exchange::instruments_locked(const Json& params) {
  const std::string inst_type = text_of(params, "instType");
  if (inst_type.empty()) return error_answer(400, "50014", "Parameter instType can not be empty.");
  Json data = Json::array();
  for (const std::string& id : instrument_order_) {
    const Json& row = instruments_.at(id);
    if (text_of(row, "instType") == inst_type && matches(row, params, "instId")) data.push_back(row);
  }
  if (data.empty() && !text_of(params, "instId").empty()) {
    return error_answer(200, "51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  }
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

Answer Exchange::candles_locked(const Json& params) {
  const std::string inst_id = text_of(params, "instId");
  if (inst_id.empty()) return error_answer(400, "50014", "Parameter instId can not be empty.");
  if (instrument_locked(inst_id) == nullptr) {
    return error_answer(200, "51001", "Instrument ID, Instrument ID code, or Spread ID doesn't exist.");
  }
  const std::string bar = text_of(params, "bar").empty() ? "1m" : text_of(params, "bar");
  const int64_t step = bar_ms(bar);
  if (step == 0) return error_answer(400, "51000", "Parameter bar error");
  size_t limit = 100;
  if (auto bad = read_limit(params, 300, 100, &limit)) return *bad;
  // A path stepped by candle reads moves before the candles are drawn, so each
  // read of that bar sees the path's next point.
  const auto stepping = path_step_bars_.find(inst_id);
  if (stepping != path_step_bars_.end() && stepping->second == bar) step_price_locked(inst_id);
  auto it = history_.find(inst_id);
  const std::vector<double> fallback{seed_price(inst_id)};
  const std::vector<double>& history = it == history_.end() || it->second.empty() ? fallback : it->second;
  const int64_t newest = now_ms_locked() / step * step;
  Json data = Json::array();
  // Candle i (0 = newest) closes at the i-th newest history point and opens at
  // the point before it; older candles than the history repeat its oldest price.
  for (size_t i = 0; i < limit; ++i) {
    const size_t n = history.size();
    const double close = i < n ? history[n - 1 - i] : history.front();
    const double open = i + 1 < n ? history[n - 2 - i] : history.front();
    data.push_back(Json::array({std::to_string(newest - static_cast<int64_t>(i) * step), num(open),
                                num(std::max(open, close)), num(std::min(open, close)), num(close), "100", "1", "100",
                                i == 0 ? "0" : "1"}));
  }
  return Answer{200, envelope("0", "", std::move(data)), "", {}};
}

}  // namespace okxsim
