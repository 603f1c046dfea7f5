#pragma once
// Read-only views of the exchange's instrument list for the console.
//
//  catalog(base, mode)       every live, unexpired SWAP and FUTURES contract as
//                            {instId, instType, ctType, ruleType, settleCcy, minSz,
//                            lotSz, tickSz, supported, reason}, sorted by instId.
//                            Cached per (base address, mode) for 300 s, at most 8
//                            keys (the first key added is dropped); every call
//                            returns a fresh copy. One process-wide lock serialises
//                            fetches and cache updates; a failed read is not cached.
//  lookup(id, base, mode)    the details of one tradable linear contract plus
//                            `price_decimals`; not cached, no lock.
//  price_decimals(tickSz)    decimals of the tick once trailing zeros are dropped.
//
// Both use a public client (no credentials) with the simulated-trading flag of
// the mode ("0" live, "1" otherwise), the given base address and a 10 s time-out,
// dropped when the call ends. Refusals are ValidationErrors with the console's
// messages; transport errors (ExchangeError) pass through unchanged.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "exchange/exchange_api.h"

namespace harbrook {

// Makes the public client for (base address, simulated-trading flag).
using PublicClientFactory =
    std::function<std::unique_ptr<ExchangeApi>(const std::string& base_url, const std::string& flag)>;
PublicClientFactory default_public_client_factory();

class InstrumentCatalog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{300};
  static constexpr size_t kMaxKeys = 8;

  explicit InstrumentCatalog(PublicClientFactory factory = default_public_client_factory(),
                             Clock clock = [] { return std::chrono::steady_clock::now(); });

  Json catalog(const std::string& base_url, const std::string& mode = "live");

 private:
  struct Entry {
    std::chrono::steady_clock::time_point fetched;
    Json list;
  };
  Json fetch(const std::string& base_url, const std::string& mode);

  const PublicClientFactory factory_;
  const Clock clock_;
  std::mutex mutex_;
  // Guarded by mutex_: the cache and the order in which its keys were first added.
  std::map<std::pair<std::string, std::string>, Entry> cache_;
  std::vector<std::pair<std::string, std::string>> key_order_;
};

// The process-wide catalog behind catalog().
InstrumentCatalog& shared_instrument_catalog();

Json catalog(const std::string& base_url, const std::string& mode = "live");
Json lookup(const Json& inst_id, const std::string& base_url, const std::string& mode = "live",
            const PublicClientFactory& factory = default_public_client_factory());
int price_decimals(const std::string& tick_size);

}  // namespace harbrook
