// OKX's published request limits and the simulator's enforcement of them.

#include <algorithm>

#include "simulator/exchange.h"

namespace okxsim {
namespace {

struct Published {
  const char* operation;
  RateLimit limit;
};

using Scope = RateLimit::Scope;

// The "Rate Limit" and "Rate limit rule" of each endpoint in OKX's v5
// documentation: user ID (and instrument) for private endpoints, the caller's
// address (and instrument type) for public ones.
const Published kPublished[] = {
    {"place_order", {60, 2000, Scope::kUserInstrument}},
    {"get_order", {60, 2000, Scope::kUserInstrument}},
    {"cancel_order", {60, 2000, Scope::kUserInstrument}},
    {"amend_order", {60, 2000, Scope::kUserInstrument}},
    {"pending_orders", {60, 2000, Scope::kUser}},
    {"pending_algo_orders", {20, 2000, Scope::kUser}},
    {"get_algo_order", {20, 2000, Scope::kUser}},
    {"fills_history", {10, 2000, Scope::kUser}},
    {"positions", {10, 2000, Scope::kUser}},
    {"positions_history", {10, 2000, Scope::kUser}},
    {"bills_archive", {5, 2000, Scope::kUser}},
    {"trading_balance", {10, 2000, Scope::kUser}},
    {"account_config", {5, 2000, Scope::kUser}},
    {"get_leverage", {20, 2000, Scope::kUser}},
    {"set_leverage", {20, 2000, Scope::kUser}},
    {"funding_balances", {6, 1000, Scope::kUser}},
    {"withdrawal_history", {6, 1000, Scope::kUser}},
    {"instruments", {20, 2000, Scope::kAddressInstrumentType}},
    {"candlesticks", {40, 2000, Scope::kAddress}},
    {"history_candles", {20, 2000, Scope::kAddress}},
    {"funding_rate_history", {10, 2000, Scope::kAddress}},
    {"server_time", {10, 2000, Scope::kAddress}},
};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::map<std::string, RateLimit> published_rate_limits() {
  std::map<std::string, RateLimit> out;
  for (const Published& p : kPublished) out[p.operation] = p.limit;
  return out;
}

std::optional<Answer> Exchange::admit_locked(const std::string& operation, const Account* account,
                                             const HttpRequest& request, const Json& params) {
  auto rule = rate_limits_.find(operation);
  if (rule == rate_limits_.end() || rule->second.limit <= 0) return std::nullopt;
  const RateLimit& limit = rule->second;
  std::string key = operation + "|";
  key += account != nullptr ? account->profile.uid : request.remote_addr;
  if (limit.scope == Scope::kUserInstrument) key += "|" + text_of(params, "instId");
  if (limit.scope == Scope::kAddressInstrumentType) key += "|" + text_of(params, "instType");
  const int64_t now = steady_ms();
  std::deque<int64_t>& sent = rate_windows_[key];
  while (!sent.empty() && sent.front() <= now - limit.window_ms) sent.pop_front();
  RateStats& stats = rate_stats_[operation];
  if (static_cast<int>(sent.size()) >= limit.limit) {
    ++stats.refused;
    return Answer{429,
                  envelope("50011", "Rate limit reached. Please refer to API documentation and throttle requests "
                                    "accordingly.", Json::array()),
                  "",
                  {}};
  }
  sent.push_back(now);
  ++stats.admitted;
  stats.busiest = std::max(stats.busiest, static_cast<int>(sent.size()));
  return std::nullopt;
}

void Exchange::set_rate_limit(const std::string& operation, int limit, std::chrono::milliseconds window) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = rate_limits_.find(operation);
  if (it == rate_limits_.end()) throw std::runtime_error("no rate limit for operation: " + operation);
  it->second.limit = limit;
  if (window.count() > 0) it->second.window_ms = window.count();
}

void Exchange::lift_rate_limits() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [operation, limit] : rate_limits_) limit.limit = 0;
}

Json Exchange::rate_stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json out = Json::object();
  for (const auto& [operation, limit] : rate_limits_) {
    const auto it = rate_stats_.find(operation);
    const RateStats stats = it == rate_stats_.end() ? RateStats{} : it->second;
    out[operation] = Json{{"limit", limit.limit},       {"window_ms", limit.window_ms}, {"admitted", stats.admitted},
                          {"refused", stats.refused},   {"busiest", stats.busiest}};
  }
  return out;
}

void Exchange::set_timeout_rate(double rate, unsigned seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!(rate >= 0 && rate <= 1)) throw std::runtime_error("timeout rate must be between 0 and 1");
  timeout_rate_ = rate;
  random_.seed(seed);
}

}  // namespace okxsim
