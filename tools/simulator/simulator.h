#pragma once
// okxsim::Simulator: a loopback stand-in for the OKX v5 REST API.
//
// A real HTTP server (cpp-httplib) bound to 127.0.0.1 on an ephemeral port that
// speaks the operations the system uses, with OKX's paths, fields, envelopes
// and error codes:
//   public   GET  /api/v5/public/instruments, /api/v5/market/candles, /api/v5/public/time,
//                 /api/v5/market/history-candles, /api/v5/public/funding-rate-history
//                 (a fixed seeded past from 2024-01-01, see past_market.cpp)
//   trade    POST /api/v5/trade/order, /cancel-order, /amend-order
//            GET  /api/v5/trade/order, /orders-pending, /orders-algo-pending,
//                 /order-algo, /fills-history
//   account  GET  /api/v5/account/positions, /positions-history, /bills-archive,
//                 /balance, /config, /leverage-info;  POST /api/v5/account/set-leverage
//   asset    GET  /api/v5/asset/balances, /asset/withdrawal-history
// Private calls are authenticated like OKX does: key, passphrase, timestamp
// within 30 s of the simulator's clock, HMAC-SHA256 signature over the raw
// request target and body, and the key's environment against
// `x-simulated-trading` (codes 50101-50113, HTTP 401). Like a strict gateway,
// it refuses any request that carries Content-Type or an OK-ACCESS-* header
// more than once (HTTP 400, a body that is not JSON).
//
// The market: instruments (swaps, dated futures, an X-Perp, an inverse swap, a
// suspended and an expired contract, see kSeed* below), one current price per
// instrument and its history, from which 3m/15m/... candles are drawn (newest
// first, one history point per candle, padded with the oldest price).
// Accounts: each has a uid, an environment (demo/live), a position mode
// (long_short_mode or net_mode), API keys, cash and funding balances, orders,
// positions (average price, notional), conditional orders, fills, bills,
// positions history, withdrawals and leverage per scope (a swap, or a futures
// family), capped by the instrument's `lever`.
// Orders: market orders fill at once at the current price; limit orders that
// cross fill at once, others rest until the price crosses them (then fill
// entirely at their price) or until filled by hand (fill_order, partial fills).
// Post-only orders rest like limit orders; one that would cross is cancelled.
// History lists are newest first and page with `after` (exclusive) and `limit`;
// a positions-history page also returns every row sharing its last `uTime`.
// Fills and bills are written for every fill; a positions-history record only
// when a position is closed completely. Fees: taker 0.05 %, maker 0.02 %.
// Leverage defaults to 10 per scope.
//
// Operation names (for faults and counters) are the ExchangeApi method names:
// place_order get_order cancel_order amend_order pending_orders
// pending_algo_orders get_algo_order positions positions_history bills_archive
// withdrawal_history trading_balance account_config get_leverage set_leverage
// fills_history funding_balances instruments candlesticks server_time.
//
// Limits: every operation keeps OKX's published rate limit (per user ID, per
// user ID and instrument for placing, reading, cancelling and amending an
// order, per address and instrument type for instruments, per address for the
// other public reads), counted over a sliding window of admitted requests; a
// request beyond it is answered HTTP 429 with code 50011 and does nothing.
// `limit` above an endpoint's documented maximum (100; candles 300) reads the
// maximum; prices off `tickSz` are refused (sCode 51000) and sizes off `lotSz`
// (51121) like OKX does. A test that needs a faster exchange lifts a limit with
// set_rate_limit / lift_rate_limits and says why. On request
// (set_timeout_rate) any call is answered 50004 at that rate; half of such
// POSTs are performed first, since OKX's time-out leaves the outcome unknown.
//
// Control: the C++ methods below, and the same operations over HTTP as
// POST /__control/<name> with a JSON object body (see control_routes.cpp for
// the list; the answer is {"ok": true, "result": ...} or {"ok": false,
// "error": "..."}) so a test can drive a simulator that runs as the separate
// okx-simulator process.
//
// Thread safety: every public method may be called from any thread; one mutex
// guards all state. Recorded request headers have the passphrase blanked.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace okxsim {

using Json = nlohmann::ordered_json;

// Credentials and accounts present in every new simulator.
inline constexpr const char* kDemoAccount = "demo";
inline constexpr const char* kLiveAccount = "live";
inline constexpr const char* kDefaultUid = "500000000000001";
inline constexpr const char* kDemoApiKey = "sim-demo-key";
inline constexpr const char* kDemoSecretKey = "sim-demo-secret";
inline constexpr const char* kDemoPassphrase = "sim-demo-pass";
inline constexpr const char* kLiveApiKey = "sim-live-key";
inline constexpr const char* kLiveSecretKey = "sim-live-secret";
inline constexpr const char* kLivePassphrase = "sim-live-pass";

// Instruments of the seeded market.
inline constexpr const char* kSeedSwap = "BTC-USDT-SWAP";         // ctVal 0.01, tick 0.1, lot 0.01, lever 100
inline constexpr const char* kSeedSwap2 = "ETH-USDT-SWAP";        // ctVal 0.1, tick 0.01, lot 0.01, lever 100
inline constexpr const char* kSeedUsdcSwap = "BTC-USDC-SWAP";     // ctVal 0.0001, tick 0.1, lot 0.01
inline constexpr const char* kSeedFuture = "BTC-USDT-301227";     // family BTC-USDT, lever 50
inline constexpr const char* kSeedFuture2 = "BTC-USDT-310328";    // same family
inline constexpr const char* kSeedXperp = "BTC-USD_UM_XPERP-310404";  // FUTURES, ruleType xperp
inline constexpr const char* kSeedInverse = "BTC-USD-SWAP";       // ctType inverse
inline constexpr const char* kSeedSuspended = "LTC-USDT-SWAP";    // state suspend
inline constexpr const char* kSeedExpired = "BTC-USDT-240628";    // expTime in the past

struct ApiKey {
  std::string api_key;
  std::string secret_key;
  std::string passphrase;
};

struct AccountProfile {
  std::string name;                         // the handle control calls use
  std::string uid = kDefaultUid;
  bool demo = true;                         // keys of this account require x-simulated-trading: 1
  std::string pos_mode = "long_short_mode";  // or "net_mode"
  double cash_usdt = 100000;
};

struct RecordedRequest {
  std::string operation;  // see the list above; empty for an unknown path
  std::string method;
  std::string path;
  std::string query;      // raw, without '?'
  std::string body;
  std::map<std::string, std::string> headers;
  int status = 0;         // HTTP status answered
  std::string code;       // envelope code answered
  std::string inst_id;    // the request's instId (query or body), empty when none
  std::string fault;      // fault_kind_name of the fault applied, empty when none
};

// A fault affects the next `times` calls of one operation, or only those
// whose `instId` (query or body) is `inst_id` when that is set; other calls
// pass untouched and do not use it up. Faults of one operation apply in the
// order they were injected.
struct Fault {
  enum class Kind {
    kErrorCode,      // answer {"code": code, "msg": msg, "data": []} with http_status, do nothing
    kTimeout,        // perform the call, then stall delay before answering
    kMalformedBody,  // answer a body that is not JSON (HTTP 200)
    kFullPage,       // perform the call and pad its data to 100 rows (pending lists; padded
                     // conditional orders are reduce-only take profits of one contract)
    kEmptyData,      // answer {"code": "0", "msg": "", "data": []} (HTTP 200), do nothing
    kPartialFill,    // place an order that crosses, fill fill_ratio of it (down to the lot) and
                     // cancel the rest, as a market order meeting thin liquidity would
    kInclusiveCursor,  // a paged read keeps the row its `after` cursor names, so that row comes
                       // again at the top of the next page
  };
  static constexpr int kUntilCleared = -1;  // a `times` that is never used up

  Kind kind = Kind::kErrorCode;
  std::string code = "50001";
  std::string msg = "Service temporarily unavailable. Please try again later.";
  int http_status = 200;
  std::chrono::milliseconds delay{15000};
  int times = 1;  // how many matching calls it affects; kUntilCleared: all until clear_faults
  std::string inst_id;  // empty: every call of the operation
  double fill_ratio = 0.5;  // kPartialFill
};

// "error_code", "timeout", "malformed_body", "full_page", "empty_data", "partial_fill",
// "inclusive_cursor".
const char* fault_kind_name(Fault::Kind kind);

// A past of trading written into an account's history lists (seed_history):
// per day, round trips of the seeded swaps and of a dated future (two fills,
// two trade bills and one closed position each), funding-fee bills every eight
// hours, a transfer in every week, and a few withdrawals, all older than now.
// The same seed writes the same rows.
struct HistorySeed {
  int days = 30;
  int swap_trips_per_day = 4;
  int futures_trips_per_day = 1;
  bool funding_fees = true;
  bool transfers = true;
  int withdrawals = 3;
  unsigned seed = 1;
};

class Exchange;  // the market and accounts, no HTTP

class Simulator {
 public:
  Simulator();  // seeded market and the demo/live accounts; not yet listening
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Listens on host:port (0 = ephemeral) in a background thread. Throws
  // std::runtime_error when the address cannot be bound.
  void start(int port = 0, const std::string& host = "127.0.0.1");
  // Idempotent; also done by the destructor. Waits up to 2 s for idle
  // keep-alive connections of clients that are still alive, so destroy
  // clients before their simulator.
  void stop();
  // Blocks serving until stop() (the standalone executable).
  void wait();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // --- accounts -----------------------------------------------------------
  void add_account(const AccountProfile& profile);
  void add_api_key(const std::string& account, const ApiKey& key);
  void set_pos_mode(const std::string& account, const std::string& pos_mode);
  void set_cash(const std::string& account, const std::string& ccy, double amount);
  void set_funding_balance(const std::string& account, const std::string& ccy, double amount);
  // Leverage of the contract's scope; the instrument's maximum does not apply here.
  void set_leverage(const std::string& account, const std::string& inst_id, double lever);
  double leverage(const std::string& account, const std::string& inst_id);

  // --- market -------------------------------------------------------------
  // Moves the price (one new history point) and fills resting orders it crosses
  // (unless auto_fill is off).
  void set_price(const std::string& inst_id, double price);
  double price(const std::string& inst_id);
  // A scripted path: each step_price moves to its next point; false when used
  // up. With a `step_bar` ("3m"...), every candle read of that bar for the
  // instrument first steps the path (a strategy that reads that bar once per
  // decision pass then sees one point per pass); the last point stays.
  void set_price_path(const std::string& inst_id, const std::vector<double>& path, const std::string& step_bar = "");
  bool step_price(const std::string& inst_id);
  // Points of the path not yet stepped to.
  int path_remaining(const std::string& inst_id);
  // Resting limit orders fill when the price crosses them (default true).
  void set_auto_fill(bool on);
  // Adds or replaces (by instId) an instrument row; missing fields get defaults.
  void set_instrument(const Json& row);
  void remove_instrument(const std::string& inst_id);
  Json instrument(const std::string& inst_id);

  // --- by hand on the exchange -------------------------------------------
  // Places an order as the account's owner would on the website: same rules as
  // the REST call, no engine tag unless given. Returns the place answer envelope.
  Json manual_order(const std::string& account, const Json& params);
  // Fills `size` (default: all that remains) of a resting order at `price`
  // (default: its limit price). Throws std::runtime_error for an unknown or
  // finished order.
  void fill_order(const std::string& account, const std::string& ord_id, std::optional<double> size = std::nullopt,
                  std::optional<double> price = std::nullopt);
  void cancel_order(const std::string& account, const std::string& ord_id);
  // A position opened outside any order (older inventory); replaces the row.
  void set_position(const std::string& account, const std::string& inst_id, const std::string& pos_side,
                    double pos, double avg_px);
  // A pending conditional/oco/trigger/move_order_stop order; returns its algoId.
  std::string add_algo_order(const std::string& account, const Json& fields);
  void set_algo_state(const std::string& account, const std::string& algo_id, const std::string& state);
  // Fires a live algo order (conditional, oco, trigger or move_order_stop): one
  // child order for its `sz` (the whole position when closeFraction is "1"),
  // carrying the algoId, at market when the firing leg's order price (tpOrdPx,
  // else slOrdPx; a trigger order's orderPx; a trailing stop: always) is "-1"
  // or empty, else a limit order at that price that rests until the price
  // reaches it. The algo becomes "effective" with the child in ordIdList.
  // Returns the child's ordId.
  std::string trigger_algo(const std::string& account, const std::string& algo_id);
  void add_withdrawal(const std::string& account, const Json& fields);
  // History rows with OKX's fields; `fields` replace the defaults (time now,
  // fresh ids). Return the row's billId.
  std::string add_bill(const std::string& account, const Json& fields);
  std::string add_fill(const std::string& account, const Json& fields);
  void add_closed_position(const std::string& account, const Json& fields);
  void seed_history(const std::string& account, const HistorySeed& seed = {});

  // --- reading the state back --------------------------------------------
  Json order(const std::string& account, const std::string& ord_id);  // null when unknown
  Json orders(const std::string& account);     // every order, oldest first
  Json positions(const std::string& account);  // non-zero positions
  Json fills(const std::string& account);      // newest first

  // --- faults and the request log ----------------------------------------
  void inject_fault(const std::string& operation, const Fault& fault);
  void clear_faults();
  // Shifts the simulator's clock (timestamp checks, record times).
  void set_clock_offset(std::chrono::milliseconds offset);
  std::vector<RecordedRequest> requests();
  std::vector<RecordedRequest> requests(const std::string& operation);
  int call_count(const std::string& operation);
  void clear_requests();

  // --- limits ---------------------------------------------------------------
  // The limit of one operation (0 lifts it; a window of 0 keeps the published one).
  void set_rate_limit(const std::string& operation, int limit,
                      std::chrono::milliseconds window = std::chrono::milliseconds(0));
  void lift_rate_limits();
  // {operation: {limit, window_ms, admitted, refused, busiest}}, `busiest`
  // being the most requests admitted within one window for one counted key.
  Json rate_stats();
  // Answers 50004 on its own for a share `rate` (0 to 1) of all calls.
  void set_timeout_rate(double rate, unsigned seed = 1);

  // The JSON control operations (also served under /__control/).
  Json control(const std::string& name, const Json& args);

  // Called on the serving thread for every REST request: once before the
  // exchange handles it (`after` false) and once after, before the answer is
  // sent. A `false` return before handling drops the request unhandled and
  // unrecorded (its client gets HTTP 503). For tests that stop a client at an
  // exact point of its exchange conversation; an empty hook removes it.
  using RequestHook = std::function<bool(const std::string& operation, bool after)>;
  void set_request_hook(RequestHook hook);

 private:
  struct Server;
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<Server> server_;
  std::mutex hook_mutex_;
  RequestHook hook_;  // guarded by hook_mutex_
};

Json to_json(const RecordedRequest& request);

}  // namespace okxsim
