// The request budget: the published limits, the shared file across processes,
// the trader's priority and the back-off after a refusal.

#include "exchange/request_budget.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "exchange/exchange_api.h"
#include "testing/temp_dir.h"

namespace harbrook {
namespace {

using namespace std::chrono_literals;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The most send times that fall within any one window.
size_t busiest(std::vector<std::int64_t> times, std::chrono::milliseconds window) {
  std::sort(times.begin(), times.end());
  size_t most = 0;
  for (size_t i = 0, j = 0; j < times.size(); ++j) {
    while (times[j] - times[i] >= std::chrono::duration_cast<std::chrono::nanoseconds>(window).count()) ++i;
    most = std::max(most, j - i + 1);
  }
  return most;
}

TEST(RateRules, PublishedLimitsAndTheirSlots) {
  static const struct {
    const char* method;
    const char* path;
    int limit;
    int window_ms;
    Json params;
    const char* key;
  } cases[] = {
      {"GET", "/api/v5/account/positions", 10, 2000, Json{{"instType", "SWAP"}}, "GET /api/v5/account/positions"},
      {"GET", "/api/v5/trade/fills-history", 10, 2000, Json::object(), "GET /api/v5/trade/fills-history"},
      {"POST", "/api/v5/trade/order", 60, 2000, Json{{"instId", "BTC-USDT-SWAP"}},
       "POST /api/v5/trade/order BTC-USDT-SWAP"},
      {"GET", "/api/v5/trade/order", 60, 2000, Json{{"instId", "ETH-USDT-SWAP"}},
       "GET /api/v5/trade/order ETH-USDT-SWAP"},
      {"GET", "/api/v5/account/bills-archive", 5, 2000, Json::object(), "GET /api/v5/account/bills-archive"},
      {"GET", "/api/v5/asset/balances", 6, 1000, Json::object(), "GET /api/v5/asset/balances"},
      {"GET", "/api/v5/public/instruments", 20, 2000, Json{{"instType", "FUTURES"}},
       "GET /api/v5/public/instruments FUTURES"},
      {"GET", "/api/v5/market/candles", 40, 2000, Json{{"instId", "BTC-USDT-SWAP"}}, "GET /api/v5/market/candles"},
  };
  for (const auto& c : cases) {
    const auto rule = rate_rule(c.method, c.path);
    ASSERT_TRUE(rule.has_value()) << c.path;
    EXPECT_EQ(rule->limit, c.limit) << c.path;
    EXPECT_EQ(rule->window.count(), c.window_ms) << c.path;
    EXPECT_EQ(rule_key(*rule, c.method, c.path, c.params), c.key);
  }
  EXPECT_TRUE(is_public_rule(*rate_rule("GET", "/api/v5/market/candles")));
  EXPECT_FALSE(is_public_rule(*rate_rule("GET", "/api/v5/account/positions")));
  EXPECT_FALSE(rate_rule("POST", "/api/v5/account/positions").has_value());
}

// Two processes on one budget file send, together, no more than the limit in
// any window: the times each recorded are merged and counted.
TEST(RequestBudgetFile, ProcessesSharingTheFileStayInsideTheLimitTogether) {
  harbrook::testing::TempDir dir;
  const RateRule rule{5, 1000ms, RateRule::Scope::kUser};
  constexpr int kEach = 6;
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another path to the same file: this process opens it for itself.
    auto budget = RequestBudget::shared(dir.path() / "." / "account.budget");
    for (int i = 0; i < kEach; ++i) {
      budget->acquire("GET /api/v5/account/positions", rule, RequestPriority::kTrading);
      const std::int64_t t = now_ns();
      if (::write(pipe_ends[1], &t, sizeof t) != sizeof t) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  auto budget = RequestBudget::shared(dir.path() / "account.budget");
  std::vector<std::int64_t> times;
  for (int i = 0; i < kEach; ++i) {
    budget->acquire("GET /api/v5/account/positions", rule, RequestPriority::kTrading);
    times.push_back(now_ns());
  }
  std::int64_t t = 0;
  while (::read(pipe_ends[0], &t, sizeof t) == sizeof t) times.push_back(t);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(times.size(), 2u * kEach);
  EXPECT_LE(busiest(times, rule.window), 5u);
  EXPECT_EQ(harbrook::testing::file_mode(dir.path() / "account.budget"), 0600u);
}

TEST(RequestBudgetPriority, BackgroundLeavesTheTraderAShareAndBackOffClosesTheSlot) {
  auto budget = RequestBudget::in_memory("priority test");
  const RateRule rule{4, 2000ms, RateRule::Scope::kUser};
  for (int i = 0; i < 3; ++i) budget->acquire("positions", rule, RequestPriority::kTrading);
  // A quarter of the limit (one request) stays the trader's: the console waits.
  EXPECT_THROW(budget->acquire("positions", rule, RequestPriority::kBackground, 100ms), ExchangeError);
  budget->acquire("positions", rule, RequestPriority::kTrading, 0ms);
  EXPECT_THROW(budget->acquire("positions", rule, RequestPriority::kTrading, 100ms), ExchangeError);

  // Another slot is untouched until the exchange refuses it; then nobody sends on it for a window.
  budget->acquire("balance", rule, RequestPriority::kTrading, 0ms);
  budget->back_off("balance", rule);
  try {
    budget->acquire("balance", rule, RequestPriority::kTrading, 100ms);
    ADD_FAILURE() << "sent during the back-off";
  } catch (const ExchangeError& error) {
    EXPECT_EQ(error.kind(), ExchangeError::Kind::kTimeout);
  }
}

TEST(RequestBudgetFiles, NamedByDigestBelowTheDataDirectory) {
  const auto a = private_budget_file("/d", "https://www.okx.com", "0", "secret-looking-key");
  const auto b = private_budget_file("/d", "https://www.okx.com", "1", "secret-looking-key");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.string().find("secret-looking-key"), std::string::npos);
  EXPECT_NE(public_budget_file("/d", "https://www.okx.com"), public_budget_file("/d", "https://us.okx.com"));
  setenv("HARBROOK_APP_DATA_DIR", "/data", 1);
  EXPECT_EQ(default_budget_dir(), std::filesystem::path("/data/runtime/request-budget"));
  unsetenv("HARBROOK_APP_DATA_DIR");
  EXPECT_TRUE(default_budget_dir().empty());
}

}  // namespace
}  // namespace harbrook
