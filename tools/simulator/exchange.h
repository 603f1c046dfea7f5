#pragma once
// okxsim::Exchange: the simulated market and accounts behind the HTTP layer.
//
// Knows OKX's operations as functions of (operation name, account, fields) that
// return an HTTP status and an envelope; authentication, faults and the request
// log live here too so that one mutex guards everything. No sockets.
//
// Thread safety: every public method locks `mutex_`; private helpers whose
// names end in _locked REQUIRE it held.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "simulator/simulator.h"

namespace okxsim {

struct Answer {
  int status = 200;
  Json body;
  std::string raw;  // when non-empty, sent instead of body (malformed-body fault)
  std::chrono::milliseconds delay{0};
};

// An incoming REST request as the HTTP layer saw it.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string target;  // path plus "?query" exactly as received
  std::string query;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, the last value of each
  std::map<std::string, std::string> params;   // decoded query fields
  std::string remote_addr;                     // the caller's address
  // Lower-case names of Content-Type and OK-ACCESS-* headers that arrived
  // more than once (a strict gateway refuses such a request).
  std::vector<std::string> repeated_headers;
};

struct Order {
  std::string ord_id, cl_ord_id, tag, inst_id, inst_type, side, pos_side, ord_type, td_mode, stp_mode;
  std::string state = "live";
  std::string source;  // "" for API orders, "manual" for orders placed by hand
  std::string algo_id;  // the conditional order that created it, "" otherwise
  double px = 0, sz = 0, acc_fill = 0, avg_px = 0, fill_sz = 0, fill_px = 0, fee = 0;
  int64_t c_time = 0, u_time = 0, fill_time = 0;
  std::string trade_id, fee_ccy, lever;
};

struct Position {
  std::string inst_id, pos_side, pos_id;
  double pos = 0, avg_px = 0, realized = 0, fee = 0, open_max = 0, close_total = 0, close_value = 0;
  int64_t c_time = 0, u_time = 0;
};

struct Account {
  AccountProfile profile;
  std::vector<ApiKey> keys;
  std::map<std::string, double> cash;     // trading account, by currency
  std::map<std::string, double> funding;  // funding account, by currency
  std::vector<Order> orders;              // oldest first
  std::map<std::pair<std::string, std::string>, Position> positions;  // (instId, posSide)
  std::vector<Json> algos, fills, bills, closed_positions, withdrawals;  // oldest first
  std::map<std::string, double> leverage;  // by scope (swap id or futures family)
};

// A published request limit: `limit` requests per `window_ms`, counted per
// user ID (or the caller's address for public endpoints) and, by scope, per
// instrument or instrument type. A limit of 0 is lifted.
struct RateLimit {
  int limit = 0;
  int64_t window_ms = 2000;
  enum class Scope { kUser, kUserInstrument, kAddress, kAddressInstrumentType } scope = Scope::kUser;
};

struct RateStats {
  int64_t admitted = 0;
  int64_t refused = 0;
  int busiest = 0;  // most requests admitted within one window of one key
};

// Operation name -> OKX's published limit (rate_limits.cpp).
std::map<std::string, RateLimit> published_rate_limits();

class Exchange {
 public:
  Exchange();

  // REST entry: authenticates, records, applies faults and answers.
  Answer handle(const HttpRequest& request);

  // Control operations (see Simulator for their meaning).
  void add_account(const AccountProfile& profile);
  void add_api_key(const std::string& account, const ApiKey& key);
  void set_pos_mode(const std::string& account, const std::string& pos_mode);
  void set_cash(const std::string& account, const std::string& ccy, double amount);
  void set_funding_balance(const std::string& account, const std::string& ccy, double amount);
  void set_leverage(const std::string& account, const std::string& inst_id, double lever);
  double leverage(const std::string& account, const std::string& inst_id);
  void set_price(const std::string& inst_id, double price);
  double price(const std::string& inst_id);
  void set_price_path(const std::string& inst_id, const std::vector<double>& path, const std::string& step_bar);
  bool step_price(const std::string& inst_id);
  int path_remaining(const std::string& inst_id);
  void set_auto_fill(bool on);
  void set_instrument(const Json& row);
  void remove_instrument(const std::string& inst_id);
  Json instrument(const std::string& inst_id);
  Json manual_order(const std::string& account, const Json& params);
  void fill_order(const std::string& account, const std::string& ord_id, std::optional<double> size,
                  std::optional<double> price);
  void cancel_order(const std::string& account, const std::string& ord_id);
  void set_position(const std::string& account, const std::string& inst_id, const std::string& pos_side, double pos,
                    double avg_px);
  std::string add_algo_order(const std::string& account, const Json& fields);
  void set_algo_state(const std::string& account, const std::string& algo_id, const std::string& state);
  // Fires a pending algo order: a market child order closes its size (the whole
  // position when closeFraction is "1"); the algo becomes "effective".
  std::string trigger_algo(const std::string& account, const std::string& algo_id);
  void add_withdrawal(const std::string& account, const Json& fields);
  std::string add_bill(const std::string& account, const Json& fields);
  std::string add_fill(const std::string& account, const Json& fields);
  void add_closed_position(const std::string& account, const Json& fields);
  void seed_history(const std::string& account, const HistorySeed& seed);
  Json order(const std::string& account, const std::string& ord_id);
  Json orders(const std::string& account);
  Json positions(const std::string& account);
  Json fills(const std::string& account);
  void inject_fault(const std::string& operation, const Fault& fault);
  void clear_faults();
  void set_clock_offset(std::chrono::milliseconds offset);
  std::vector<RecordedRequest> requests(const std::string& operation);
  int call_count(const std::string& operation);
  void clear_requests();
  void set_rate_limit(const std::string& operation, int limit, std::chrono::milliseconds window);
  void lift_rate_limits();
  Json rate_stats();
  void set_timeout_rate(double rate, unsigned seed);

 private:
  // The refusal of a request beyond its limit, or nullopt after counting it (rate_limits.cpp).
  std::optional<Answer> admit_locked(const std::string& operation, const Account* account, const HttpRequest& request,
                                     const Json& params);
  // --- helpers (exchange.cpp) ---
  int64_t now_ms_locked() const;
  std::string next_id_locked();
  Account& account_locked(const std::string& name);
  Account* account_by_key_locked(const std::string& api_key, const ApiKey** key);
  const Json* instrument_locked(const std::string& inst_id) const;
  double price_locked(const std::string& inst_id) const;
  std::string scope_locked(const std::string& inst_id) const;
  void set_price_locked(const std::string& inst_id, double price);
  bool step_price_locked(const std::string& inst_id);
  std::optional<Answer> authenticate_locked(const HttpRequest& request, Account** account);

  // A bill with default fields and a fresh id, `fields` over it (history.cpp).
  Json bill_row_locked(const Json& fields);
  // An id for a history row of that millisecond time (a fresh live id when
  // the time is unreadable).
  std::string history_id_locked(const std::string& ts);

  // --- trading (trading.cpp) ---
  Answer place_order_locked(Account& account, const Json& params, bool manual);
  Answer cancel_order_locked(Account& account, const Json& params);
  Answer amend_order_locked(Account& account, const Json& params);
  Answer get_order_locked(Account& account, const Json& params);
  Order* find_order_locked(Account& account, const Json& params);
  void fill_locked(Account& account, Order& order, double size, double price, bool maker);
  void apply_position_locked(Account& account, const Json& inst, const Order& order, double size, double price,
                             double* pnl);
  void match_resting_locked(const std::string& inst_id);
  double available_to_close_locked(const Account& account, const std::string& inst_id,
                                   const std::string& pos_side) const;
  Json order_json_locked(const Order& order) const;
  Json position_json_locked(const Account& account, const Position& position) const;

  // --- reads (queries.cpp) ---
  Answer dispatch_locked(const std::string& operation, Account* account, const Json& params);
  Answer pending_orders_locked(Account& account, const Json& params);
  Answer pending_algo_orders_locked(Account& account, const Json& params);
  Answer get_algo_order_locked(Account& account, const Json& params);
  Answer positions_locked(Account& account, const Json& params);
  Answer balance_locked(Account& account);
  Answer account_config_locked(Account& account);
  Answer get_leverage_locked(Account& account, const Json& params);
  Answer set_leverage_locked(Account& account, const Json& params);
  Answer funding_balances_locked(Account& account, const Json& params);
  Answer instruments_locked(const Json& params);
  Answer candles_locked(const Json& params);
  // --- the past (past_market.cpp) ---
  Answer history_candles_locked(const Json& params);
  Answer funding_history_locked(const Json& params);
  const std::vector<std::array<double, 4>>& past_locked(const std::string& inst_id, size_t last);

  mutable std::mutex mutex_;
  // Everything below is guarded by mutex_.
  std::map<std::string, Account> accounts_;
  std::vector<std::string> instrument_order_;          // insertion order of instIds
  std::map<std::string, Json> instruments_;
  std::map<std::string, std::vector<double>> history_;  // price history per instId, oldest first
  struct Past {
    std::mt19937_64 engine;
    std::vector<std::array<double, 4>> candles;
  };
  std::map<std::string, Past> past_;  // past 1m candles per instId (past_market.cpp)
  std::map<std::string, std::pair<std::vector<double>, size_t>> paths_;
  std::map<std::string, std::string> path_step_bars_;  // instId -> bar whose candle reads step its path
  bool auto_fill_ = true;
  int64_t next_id_ = 0;
  std::chrono::milliseconds clock_offset_{0};
  std::map<std::string, std::vector<Fault>> faults_;
  std::optional<double> partial_fill_;  // set while a kPartialFill fault's call is handled
  bool inclusive_cursor_ = false;       // set while a kInclusiveCursor fault's call is handled
  std::map<int64_t, int64_t> history_ids_per_ms_;  // ids given per millisecond
  std::vector<RecordedRequest> log_;
  std::map<std::string, int> calls_;
  std::map<std::string, RateLimit> rate_limits_ = published_rate_limits();
  std::map<std::string, std::deque<int64_t>> rate_windows_;  // admission times (steady ms) per counted key
  std::map<std::string, RateStats> rate_stats_;
  double timeout_rate_ = 0;
  std::mt19937_64 random_{1};
};

// --- shared helpers (format.cpp) ---
std::string num(double value);               // OKX number text: "60000", "0.1", never exponent form
std::optional<double> read_num(const Json& value);  // text or number -> double; nullopt when unreadable
std::string text_of(const Json& object, const char* key);  // "" when absent or not text
Json envelope(const std::string& code, const std::string& msg, Json data);
Answer error_answer(int status, const std::string& code, const std::string& msg);
// Operation name of a REST method and path, "" when unknown.
std::string operation_of(const std::string& method, const std::string& path);
// The seeded instruments and prices (initial_market.cpp).
std::vector<Json> seed_instruments(int64_t now_ms);
double seed_price(const std::string& inst_id);

}  // namespace okxsim
