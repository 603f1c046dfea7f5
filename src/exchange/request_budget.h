#pragma once
// The request budget: OKX's published rate limits, kept by every process that
// speaks for one exchange account.
//
// OKX limits each private endpoint per user (place, get, cancel and amend of
// an order per user and instrument) and each public one per address, all over
// sliding windows of 1 or 2 seconds; a request beyond the limit is refused
// with code 50011 (HTTP 429). The worker, the console's account monitor, the
// preflight and the editor's look-ups of one account each have their own
// client, so a limit is only kept when they count together: a budget is a
// small file of send times that every client of the same account (and, for
// the public endpoints, every client of the same site) reads and updates
// under a lock that is held for microseconds.
//
//  rate_rule(method, path)   the published limit of an endpoint; nullopt for
//                            an endpoint without one in the table.
//  rule_key(rule, ...)       the budget's slot for one request: the endpoint,
//                            and the instrument or instrument type where OKX
//                            counts per instrument.
//  RequestBudget::shared(f)  the budget stored in file `f` (created 0600, its
//                            directory 0700); the same object for the same
//                            file within a process.
//  RequestBudget::in_memory(name)  a budget of this process only (clients
//                            made without a data directory, tests).
//  acquire(slot, rule, priority, max_wait)  waits until one more request fits
//                            in the window and records it; kTrading may use
//                            the whole limit, kBackground leaves a quarter of
//                            it (at least one request) to the trader until it
//                            has waited a whole window, and then counts like
//                            the trader. Raises ExchangeError (kTimeout)
//                            without sending anything when max_wait passes.
//  back_off(slot, rule)      an exchange answer of 50011/429: nobody sends on
//                            the slot for one more window.
//
// Windows are counted a tenth longer than published (kWindowMargin): the
// exchange counts arrival times, and requests sent just over a window apart
// can arrive just under it. Times are those of the system-wide monotonic
// clock, so all processes on the machine agree; a recorded time after now is
// from before a restart of the machine and is ignored.
//
// Thread safety: every operation may be called from any thread and process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace harbrook {

struct RateRule {
  int limit = 0;                       // requests per window
  std::chrono::milliseconds window{};  // 1 s or 2 s
  enum class Scope { kUser, kUserInstrument, kAddress, kAddressInstrumentType } scope = Scope::kUser;
};

enum class RequestPriority {
  kTrading,     // the worker: position reads, orders, stop losses, fill scans
  kBackground,  // the console: account monitor, preflight, editor look-ups
};

inline constexpr double kWindowMargin = 1.1;
inline constexpr int kMaxRuleLimit = 64;

std::optional<RateRule> rate_rule(std::string_view method, std::string_view path);
bool is_public_rule(const RateRule& rule);
// "GET /api/v5/trade/order BTC-USDT-SWAP" and the like; `params` holds the
// request's fields (instId, instType).
std::string rule_key(const RateRule& rule, std::string_view method, std::string_view path, const Json& params);

class RequestBudget {
 public:
  virtual ~RequestBudget() = default;

  static std::shared_ptr<RequestBudget> shared(const std::filesystem::path& file);
  static std::shared_ptr<RequestBudget> in_memory(const std::string& name);

  void acquire(const std::string& slot, const RateRule& rule, RequestPriority priority,
               std::chrono::milliseconds max_wait = std::chrono::seconds(30));
  void back_off(const std::string& slot, const RateRule& rule);

 protected:
  struct Table;
  // Runs `f` on the table with the budget locked against every other user.
  virtual void with_table(const std::function<void(Table&)>& f) = 0;
};

// The file of a client's budget below `dir`: one for the private endpoints of
// (site, environment, API key), one for the public endpoints of a site. The
// name is a digest, so the key never appears in it.
std::filesystem::path private_budget_file(const std::filesystem::path& dir, const std::string& base_url,
                                          const std::string& flag, const std::string& api_key);
std::filesystem::path public_budget_file(const std::filesystem::path& dir, const std::string& base_url);

// HARBROOK_APP_DATA_DIR/runtime/request-budget when the variable is set, else
// empty (the client then budgets within its process).
std::filesystem::path default_budget_dir();

}  // namespace harbrook
