#pragma once
// The account monitor's view of one mode's exchange credentials, their
// fingerprint and the three read clients built from them.
//
//  monitor_credentials  the mode's values from the credential store plus the
//                       region's base address when the region is not the
//                       global one. Raises what the credential store raises.
//  fingerprint          SHA-256 (64 lowercase hex digits) of the JSON array
//                       ["<api_key>", "<secret_key>", "<passphrase>"(, "<domain>")]
//                       written with ", " between elements and every character
//                       outside ASCII as a \u escape. It names the directory
//                       that holds everything collected with these values, so a
//                       change of key, secret, passphrase or region starts a new
//                       store. Never log the values it is made from.
//  clients              account, trade and funding clients for the mode
//                       (simulated-trading flag "1" for demo), each with a
//                       10-second request time-out, at `domain` or the global
//                       address. Destroying them closes them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/credential_store.h"
#include "exchange/exchange_api.h"

namespace harbrook::monitor {

struct MonitorCredentials {
  Credentials values;
  std::string domain;  // the region's base address; empty for the global region

  // All three values are set (the scope is "configured").
  bool complete() const { return values.complete(); }
};

MonitorCredentials monitor_credentials(const std::filesystem::path& root, std::string_view mode);

std::string fingerprint(const MonitorCredentials& credentials);

struct ExchangeClients {
  std::unique_ptr<ExchangeApi> account;
  std::unique_ptr<ExchangeApi> trade;
  std::unique_ptr<ExchangeApi> funding;
};

ExchangeClients clients(const MonitorCredentials& credentials, std::string_view mode);

}  // namespace harbrook::monitor
