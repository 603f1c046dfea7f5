// The JSON control operations, for tests in another process (POST /__control/<name>).
//
// Arguments are a JSON object; the field names follow the C++ methods:
//   add_account {name, uid?, demo?, pos_mode?, cash_usdt?}
//   add_api_key {account, api_key, secret_key, passphrase}
//   set_pos_mode {account, pos_mode}        set_cash {account, ccy, amount}
//   set_funding_balance {account, ccy, amount}
//   set_leverage {account, instId, lever}    leverage {account, instId} -> number
//   set_price {instId, px}   price {instId} -> number
//   set_price_path {instId, path: [numbers], step_bar?}   step_price {instId} -> bool
//   path_remaining {instId} -> number
//   set_auto_fill {on}   set_instrument {row}   remove_instrument {instId}   instrument {instId}
//   manual_order {account, order: {...}} -> place answer
//   fill_order {account, ordId, sz?, px?}   cancel_order {account, ordId}
//   set_position {account, instId, posSide, pos, avgPx}
//   add_algo_order {account, algo: {...}} -> algoId   set_algo_state {account, algoId, state}
//   trigger_algo {account, algoId} -> child ordId     add_withdrawal {account, record: {...}}
//   add_bill / add_fill {account, record: {...}} -> billId   add_closed_position {account, record: {...}}
//   seed_history {account, days?, swap_trips_per_day?, futures_trips_per_day?, funding_fees?,
//                 transfers?, withdrawals?, seed?}
//   order {account, ordId}   orders {account}   positions {account}   fills {account}
//   inject_fault {operation, kind: error_code|timeout|malformed_body|full_page|empty_data|partial_fill|
//                 inclusive_cursor,
//                 code?, msg?, http_status?, delay_ms?, times? (-1: until cleared), instId?, fill_ratio?}
//   clear_faults {}   set_clock_offset {ms}   requests {operation?} -> [records]
//   call_count {operation} -> number   clear_requests {}
//   set_rate_limit {operation, limit, window_ms?}   lift_rate_limits {}   rate_stats {} -> {...}
//   set_timeout_rate {rate, seed?}
// `account` defaults to "demo".

#include <stdexcept>

#include "simulator/exchange.h"
#include "simulator/simulator.h"

namespace okxsim {
namespace {

double number(const Json& args, const char* key) {
  if (!args.contains(key)) throw std::runtime_error(std::string("missing ") + key);
  const auto value = read_num(args[key]);
  if (!value) throw std::runtime_error(std::string("not a number: ") + key);
  return *value;
}

std::string text(const Json& args, const char* key) {
  const std::string value = text_of(args, key);
  if (value.empty()) throw std::runtime_error(std::string("missing ") + key);
  return value;
}

std::optional<double> optional_number(const Json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  return number(args, key);
}

Fault::Kind fault_kind(const std::string& name) {
  for (const auto kind : {Fault::Kind::kErrorCode, Fault::Kind::kTimeout, Fault::Kind::kMalformedBody,
                          Fault::Kind::kFullPage, Fault::Kind::kEmptyData, Fault::Kind::kPartialFill,
                          Fault::Kind::kInclusiveCursor}) {
    if (name == fault_kind_name(kind)) return kind;
  }
  throw std::runtime_error("unknown fault kind: " + name);
}

}  // namespace

Json Simulator::control(const std::string& name, const Json& args) {
  if (!args.is_object()) throw std::runtime_error("arguments must be an object");
  const std::string account = text_of(args, "account").empty() ? kDemoAccount : text_of(args, "account");
  if (name == "add_account") {
    AccountProfile profile;
    profile.name = text(args, "name");
    if (args.contains("uid")) profile.uid = text(args, "uid");
    if (args.contains("demo")) profile.demo = args["demo"].get<bool>();
    if (args.contains("pos_mode")) profile.pos_mode = text(args, "pos_mode");
    if (args.contains("cash_usdt")) profile.cash_usdt = number(args, "cash_usdt");
    add_account(profile);
    return nullptr;
  }
  if (name == "add_api_key") {
    add_api_key(account, ApiKey{text(args, "api_key"), text(args, "secret_key"), text(args, "passphrase")});
    return nullptr;
  }
  if (name == "set_pos_mode") return set_pos_mode(account, text(args, "pos_mode")), nullptr;
  if (name == "set_cash") return set_cash(account, text(args, "ccy"), number(args, "amount")), nullptr;
  if (name == "set_funding_balance") return set_funding_balance(account, text(args, "ccy"), number(args, "amount")), nullptr;
  if (name == "set_leverage") return set_leverage(account, text(args, "instId"), number(args, "lever")), nullptr;
  if (name == "leverage") return leverage(account, text(args, "instId"));
  if (name == "set_price") return set_price(text(args, "instId"), number(args, "px")), nullptr;
  if (name == "price") return price(text(args, "instId"));
  if (name == "set_price_path") {
    std::vector<double> path;
    for (const Json& point : args.at("path")) {
      const auto value = read_num(point);
      if (!value) throw std::runtime_error("path points must be numbers");
      path.push_back(*value);
    }
    return set_price_path(text(args, "instId"), path, text_of(args, "step_bar")), nullptr;
  }
  if (name == "path_remaining") return path_remaining(text(args, "instId"));
  if (name == "step_price") return step_price(text(args, "instId"));
  if (name == "set_auto_fill") return set_auto_fill(args.value("on", true)), nullptr;
  if (name == "set_instrument") return set_instrument(args.at("row")), nullptr;
  if (name == "remove_instrument") return remove_instrument(text(args, "instId")), nullptr;
  if (name == "instrument") return instrument(text(args, "instId"));
  if (name == "manual_order") return manual_order(account, args.at("order"));
  if (name == "fill_order") {
    return fill_order(account, text(args, "ordId"), optional_number(args, "sz"), optional_number(args, "px")), nullptr;
  }
  if (name == "cancel_order") return cancel_order(account, text(args, "ordId")), nullptr;
  if (name == "set_position") {
    return set_position(account, text(args, "instId"), text(args, "posSide"), number(args, "pos"),
                        number(args, "avgPx")),
           nullptr;
  }
  if (name == "add_algo_order") return add_algo_order(account, args.at("algo"));
  if (name == "set_algo_state") return set_algo_state(account, text(args, "algoId"), text(args, "state")), nullptr;
  if (name == "trigger_algo") return trigger_algo(account, text(args, "algoId"));
  if (name == "add_withdrawal") return add_withdrawal(account, args.value("record", Json::object())), nullptr;
  if (name == "add_bill") return add_bill(account, args.value("record", Json::object()));
  if (name == "add_fill") return add_fill(account, args.value("record", Json::object()));
  if (name == "add_closed_position") {
    return add_closed_position(account, args.value("record", Json::object())), nullptr;
  }
  if (name == "seed_history") {
    HistorySeed seed;
    if (args.contains("days")) seed.days = static_cast<int>(number(args, "days"));
    if (args.contains("swap_trips_per_day")) seed.swap_trips_per_day = static_cast<int>(number(args, "swap_trips_per_day"));
    if (args.contains("futures_trips_per_day")) {
      seed.futures_trips_per_day = static_cast<int>(number(args, "futures_trips_per_day"));
    }
    if (args.contains("funding_fees")) seed.funding_fees = args["funding_fees"].get<bool>();
    if (args.contains("transfers")) seed.transfers = args["transfers"].get<bool>();
    if (args.contains("withdrawals")) seed.withdrawals = static_cast<int>(number(args, "withdrawals"));
    if (args.contains("seed")) seed.seed = static_cast<unsigned>(number(args, "seed"));
    return seed_history(account, seed), nullptr;
  }
  if (name == "order") return order(account, text(args, "ordId"));
  if (name == "orders") return orders(account);
  if (name == "positions") return positions(account);
  if (name == "fills") return fills(account);
  if (name == "inject_fault") {
    Fault fault;
    fault.kind = fault_kind(args.value("kind", std::string("error_code")));
    if (args.contains("code")) fault.code = text(args, "code");
    if (args.contains("msg")) fault.msg = text_of(args, "msg");
    if (args.contains("http_status")) fault.http_status = static_cast<int>(number(args, "http_status"));
    if (args.contains("delay_ms")) fault.delay = std::chrono::milliseconds(static_cast<int64_t>(number(args, "delay_ms")));
    if (args.contains("times")) fault.times = static_cast<int>(number(args, "times"));
    if (args.contains("instId")) fault.inst_id = text(args, "instId");
    if (args.contains("fill_ratio")) fault.fill_ratio = number(args, "fill_ratio");
    return inject_fault(text(args, "operation"), fault), nullptr;
  }
  if (name == "clear_faults") return clear_faults(), nullptr;
  if (name == "set_clock_offset") {
    return set_clock_offset(std::chrono::milliseconds(static_cast<int64_t>(number(args, "ms")))), nullptr;
  }
  if (name == "requests") {
    Json out = Json::array();
    for (const auto& request : requests(text_of(args, "operation"))) out.push_back(to_json(request));
    return out;
  }
  if (name == "call_count") return call_count(text(args, "operation"));
  if (name == "clear_requests") return clear_requests(), nullptr;
  if (name == "set_rate_limit") {
    const auto window = std::chrono::milliseconds(static_cast<int64_t>(optional_number(args, "window_ms").value_or(0)));
    return set_rate_limit(text(args, "operation"), static_cast<int>(number(args, "limit")), window), nullptr;
  }
  if (name == "lift_rate_limits") return lift_rate_limits(), nullptr;
  if (name == "rate_stats") return rate_stats();
  if (name == "set_timeout_rate") {
    return set_timeout_rate(number(args, "rate"), static_cast<unsigned>(optional_number(args, "seed").value_or(1))),
           nullptr;
  }
  throw std::runtime_error("unknown control operation: " + name);
}

}  // namespace okxsim
