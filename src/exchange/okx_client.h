#pragma once
// The real OKX v5 REST client over HTTP(S).
//
// Requests are signed as OKX documents it: OK-ACCESS-TIMESTAMP is the UTC time
// with milliseconds ("2020-12-08T09:08:57.715Z"), OK-ACCESS-SIGN the Base64 of
// HMAC-SHA256(secret, timestamp + METHOD + path-with-query + body). GET fields go
// into the query string (empty values left out, insertion order kept), POST
// fields into a compact JSON body. `x-simulated-trading` carries the flag ("1"
// demo). Without an API key the client sends no credential headers, which is
// all the public reads need.
//
// One keep-alive connection is reused; requests on one client are serialised.
// Every request first takes its place in the request budget (request_budget.h)
// of its account and site, waiting while the published limit is used up. An
// answer of 50011 or HTTP 429 (the exchange refused the request unseen) closes
// the endpoint for one window in the budget and the request is sent again once
// it opens, up to kRateLimitedAttempts times in all; the last such answer is
// returned as it came. Nothing else is retried: an order that might have
// reached the exchange must not be sent twice. Transport failures raise
// ExchangeError; their messages name the method and path only, never a
// header, key or body.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exchange/exchange_api.h"
#include "exchange/regions.h"
#include "exchange/request_budget.h"

namespace harbrook {

struct ClientOptions {
  std::string api_key;
  std::string secret_key;
  std::string passphrase;
  std::string flag = "0";  // simulated trading: "1" demo, "0" live
  std::string base_url = kGlobalBaseUrl;  // replaced by a loopback HARBROOK_OKX_BASE_URL when set
  std::chrono::milliseconds timeout{10000};  // connect, read and write, per request
  RequestPriority priority = RequestPriority::kTrading;
  // kLifted sends without the budget and without the back-off: only for
  // benchmarks that time our own costs against a simulator whose limits are
  // lifted as well. The product never lifts them.
  enum class RateLimits { kKept, kLifted } rate_limits = RateLimits::kKept;
  // Where the budget files live; empty: default_budget_dir(), and when that is
  // empty too, a budget of this process only.
  std::filesystem::path budget_dir{};
};

inline constexpr int kRateLimitedAttempts = 3;

// True for OKX's "rate limit reached" answers: HTTP 429, code 50011, or an
// order item refused with sCode 50011 or 50061.
bool rate_limited_answer(int http_status, const Json& answer);

// The client for `options`; the base address passes through effective_base_url,
// whose ConflictError (an override that is not a loopback address) propagates.
std::unique_ptr<ExchangeApi> make_exchange_client(const ClientOptions& options);

// Signing pieces, exposed for tests and the simulator's checks.
std::string okx_timestamp(std::chrono::system_clock::time_point when);
std::string okx_signature(const std::string& secret, const std::string& timestamp, const std::string& method,
                          const std::string& request_path, const std::string& body);
// "?k=v&k2=v2" of the non-empty fields of `params` (empty text when none). Values
// are percent-encoded except for unreserved characters and ",".
std::string okx_query_string(const Json& params);
// An answer's text parsed with every object record of its `data` array
// reduced to `fields` while it is read (what positions_with answers); null
// when the text is not JSON.
Json parse_records_with(const std::string& text, const std::vector<std::string>& fields);

}  // namespace harbrook
