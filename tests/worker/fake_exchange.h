#pragma once
// An ExchangeApi whose answers the test sets per operation; every other call
// answers an empty success envelope. Calls are counted per operation.

#include <map>
#include <string>

#include "core/json.h"
#include "exchange/exchange_api.h"

namespace harbrook::testing {

class FakeExchange : public ExchangeApi {
 public:
  std::map<std::string, Json> answers;
  std::map<std::string, int> calls;

  static Json ok(const Json& data) { return Json{{"code", "0"}, {"msg", ""}, {"data", data}}; }

#define HARBROOK_FAKE_OP(name) \
  Json name(const Json&) override { return answer(#name); }
  HARBROOK_FAKE_OP(place_order)
  HARBROOK_FAKE_OP(get_order)
  HARBROOK_FAKE_OP(cancel_order)
  HARBROOK_FAKE_OP(amend_order)
  HARBROOK_FAKE_OP(pending_orders)
  HARBROOK_FAKE_OP(pending_algo_orders)
  HARBROOK_FAKE_OP(get_algo_order)
  HARBROOK_FAKE_OP(positions)
  HARBROOK_FAKE_OP(positions_history)
  HARBROOK_FAKE_OP(bills_archive)
  HARBROOK_FAKE_OP(withdrawal_history)
  HARBROOK_FAKE_OP(trading_balance)
  HARBROOK_FAKE_OP(account_config)
  HARBROOK_FAKE_OP(get_leverage)
  HARBROOK_FAKE_OP(set_leverage)
  HARBROOK_FAKE_OP(fills_history)
  HARBROOK_FAKE_OP(funding_balances)
  HARBROOK_FAKE_OP(instruments)
  HARBROOK_FAKE_OP(candlesticks)
#undef HARBROOK_FAKE_OP

 private:
  Json answer(const std::string& op) {
    ++calls[op];
    auto it = answers.find(op);
    return it == answers.end() ? ok(Json::array()) : it->second;
  }
};

}  // namespace harbrook::testing
