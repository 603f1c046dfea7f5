#pragma once
// A console with a logged-in administrator and a strategy configuration in the
// default account root, for the route suites of the configuration, engine and
// status routes: requests as JSON, their answers parsed, and readers for what
// a route leaves on disk and in the audit trail.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "console/console_fixture.h"
#include "core/json.h"

namespace harbrook::console::testing {

inline constexpr const char* kSymbol = "BTC-USDT-SWAP";

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Answer {
  int status = 0;
  Json body;
  std::string error() const;
};

// A per-contract configuration the editor accepts when adding.
Json symbol_config();

class AccountTest : public ConsoleTest {
 protected:
  void SetUp() override;

  // A console of the kind with a logged-in client.
  void open(ConsoleKind kind = ConsoleKind::kAdmin);

  Answer call(const std::string& method, const std::string& target, const Json& body = Json());
  Answer get(const std::string& target) { return call("GET", target); }

  // orvo.json of the default account, and its signature.
  Json config() const;
  std::string revision() const;
  void write_config_file(const Json& document) const;
  // Adds a contract directly on disk (paused unless the configuration says so).
  void put_symbol(const std::string& symbol, Json cfg = symbol_config()) const;

  // Number of audit rows with the action; the last such row's detail.
  int audits(const std::string& action) const;
  Json last_detail(const std::string& action) const;

  std::filesystem::path root() const { return dir_.path(); }
  void write_telemetry(const Json& telemetry) const;

  std::shared_ptr<App> app_;
  std::unique_ptr<InProcessClient> client_;
};

}  // namespace harbrook::console::testing
