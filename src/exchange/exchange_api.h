#pragma once
// The exchange as the rest of the system sees it: one call per OKX v5 REST
// operation the strategy, the console and the monitor rely on.
//
// Every call takes the operation's fields as a JSON object (keys and values as
// OKX names them; values are text) and returns the exchange's answer envelope
// ({"code": "...", "msg": "...", "data": [...]}) unchanged, also when `code`
// is not "0" or the HTTP status was an error: judging the answer is the
// caller's business (see envelope.h). Only a failure to obtain an answer at
// all raises ExchangeError: no connection, a time-out, or a body that is not
// a JSON object.
//
// Implementations: OkxClient (okx_client.h) over HTTP; tests use fakes or the
// real client against the loopback simulator. An ExchangeApi may be shared
// between threads; a real client serialises its requests.

#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "exchange/candles.h"

namespace harbrook {

// A request that produced no usable answer. The message names the operation's
// path and never a credential; kind_name() is the short name of the failure
// used inside user-facing messages ("timeout", "connection error", ...).
class ExchangeError : public std::runtime_error {
 public:
  enum class Kind { kTimeout, kConnection, kBadResponse };

  ExchangeError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind() const { return kind_; }
  const char* kind_name() const { return exchange_error_kind_name(kind_); }

  static const char* exchange_error_kind_name(Kind kind) {
    switch (kind) {
      case Kind::kTimeout: return "timeout";
      case Kind::kConnection: return "connection error";
      case Kind::kBadResponse: return "bad response";
    }
    return "error";
  }

 private:
  Kind kind_;
};

// Raised by a client that cannot send the `stpMode` field of an order (before
// anything was sent). Our OKX client always can; the engine falls back to an
// order without it only for traders that have no older orders to protect.
class StpModeUnsupportedError : public std::runtime_error {
 public:
  explicit StpModeUnsupportedError(const std::string& message = "stpMode is not supported by this client")
      : std::runtime_error(message) {}
};

class ExchangeApi {
 public:
  virtual ~ExchangeApi() = default;

  // Trading: POST /api/v5/trade/order, GET /api/v5/trade/order,
  // POST /api/v5/trade/cancel-order, POST /api/v5/trade/amend-order.
  virtual Json place_order(const Json& params) = 0;
  virtual Json get_order(const Json& params) = 0;
  virtual Json cancel_order(const Json& params) = 0;
  virtual Json amend_order(const Json& params) = 0;

  // GET /api/v5/trade/orders-pending (instType, instId, ...; up to 100 rows).
  virtual Json pending_orders(const Json& params) = 0;
  // GET /api/v5/trade/orders-algo-pending (ordType required, instId, after, limit).
  virtual Json pending_algo_orders(const Json& params) = 0;
  // GET /api/v5/trade/order-algo (algoId).
  virtual Json get_algo_order(const Json& params) = 0;

  // GET /api/v5/account/positions (instType, instId).
  virtual Json positions(const Json& params) = 0;
  // The same answer with every record of `data` reduced to `fields` (in the
  // record's own order; fields it lacks stay absent), for the readers of all
  // positions that use a few fields of each. This default reduces positions();
  // the HTTP client drops the other fields while it reads the answer, so that
  // a large answer is never held whole.
  virtual Json positions_with(const Json& params, const std::vector<std::string>& fields);
  // GET /api/v5/account/positions-history (instType, after, limit).
  virtual Json positions_history(const Json& params) = 0;
  // GET /api/v5/account/bills-archive (after, limit).
  virtual Json bills_archive(const Json& params) = 0;
  // GET /api/v5/asset/withdrawal-history (after, limit).
  virtual Json withdrawal_history(const Json& params) = 0;
  // GET /api/v5/account/balance.
  virtual Json trading_balance(const Json& params) = 0;
  // GET /api/v5/account/config (uid, posMode).
  virtual Json account_config(const Json& params) = 0;
  // GET /api/v5/account/leverage-info, POST /api/v5/account/set-leverage.
  virtual Json get_leverage(const Json& params) = 0;
  virtual Json set_leverage(const Json& params) = 0;
  // GET /api/v5/trade/fills-history (instType required, instId, after, limit).
  virtual Json fills_history(const Json& params) = 0;
  // GET /api/v5/asset/balances.
  virtual Json funding_balances(const Json& params) = 0;

  // Public market data, no credentials needed:
  // GET /api/v5/public/instruments (instType, instId),
  // GET /api/v5/market/candles (instId, bar, limit).
  virtual Json instruments(const Json& params) = 0;
  virtual Json candlesticks(const Json& params) = 0;

  // The candlesticks answer reduced to what the price feed reads (candles.h).
  // This default reduces candlesticks(); the HTTP client reads the reduction
  // from the answer's text and builds no document.
  virtual CandleRows candle_rows(const Json& params);
};

}  // namespace harbrook
