#ifndef HARBROOK_TESTING_FORWARDING_EXCHANGE_H_
#define HARBROOK_TESTING_FORWARDING_EXCHANGE_H_

// An exchange that passes every call to another one (usually the real client
// against the simulator). Tests derive from it and override only the calls
// they script, edit or count.

#include <memory>
#include <utility>

#include "exchange/exchange_api.h"

namespace harbrook::testing {

class ForwardingExchange : public ExchangeApi {
 public:
  explicit ForwardingExchange(std::shared_ptr<ExchangeApi> inner) : inner_(std::move(inner)) {}

#define HARBROOK_FORWARD(name) \
  Json name(const Json& p) override { return inner_->name(p); }
  HARBROOK_FORWARD(place_order)
  HARBROOK_FORWARD(get_order)
  HARBROOK_FORWARD(cancel_order)
  HARBROOK_FORWARD(amend_order)
  HARBROOK_FORWARD(pending_orders)
  HARBROOK_FORWARD(pending_algo_orders)
  HARBROOK_FORWARD(get_algo_order)
  HARBROOK_FORWARD(positions)
  HARBROOK_FORWARD(positions_history)
  HARBROOK_FORWARD(bills_archive)
  HARBROOK_FORWARD(withdrawal_history)
  HARBROOK_FORWARD(trading_balance)
  HARBROOK_FORWARD(account_config)
  HARBROOK_FORWARD(get_leverage)
  HARBROOK_FORWARD(set_leverage)
  HARBROOK_FORWARD(fills_history)
  HARBROOK_FORWARD(funding_balances)
  HARBROOK_FORWARD(instruments)
  HARBROOK_FORWARD(candlesticks)
#undef HARBROOK_FORWARD

 protected:
  std::shared_ptr<ExchangeApi> inner_;
};

}  // namespace harbrook::testing

#endif  // HARBROOK_TESTING_FORWARDING_EXCHANGE_H_
