// Costs of talking to the exchange that are ours rather than the network's:
// signing a request, and a full signed round trip over loopback to the
// simulator on a kept-alive connection (client overhead + HTTP + JSON). The
// round trips lift the exchange's rate limits (client budget and simulator):
// they time our own costs, not the waits the limits impose.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "exchange/candles.h"
#include "exchange/instruments.h"
#include "exchange/okx_client.h"
#include "exchange/request_budget.h"
#include "simulator/simulator.h"

namespace harbrook {
namespace {

void BM_SignRequest(benchmark::State& state) {
  const std::string body = R"({"instId":"BTC-USDT-SWAP","tdMode":"cross","side":"buy","posSide":"long","ordType":"market","sz":"1"})";
  for (auto _ : state) {
    const std::string timestamp = okx_timestamp(std::chrono::system_clock::now());
    benchmark::DoNotOptimize(okx_signature("secret-key-of-32-characters-long", timestamp, "POST", "/api/v5/trade/order", body));
  }
}
BENCHMARK(BM_SignRequest);

void BM_SignedRoundTrip(benchmark::State& state) {
  okxsim::Simulator sim;
  sim.lift_rate_limits();
  sim.start();
  ClientOptions options{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", sim.base_url(),
                        std::chrono::seconds(10)};
  options.rate_limits = ClientOptions::RateLimits::kLifted;
  auto client = make_exchange_client(options);
  const Json params = {{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}};
  for (auto _ : state) benchmark::DoNotOptimize(client->positions(params));
}
BENCHMARK(BM_SignedRoundTrip)->Unit(benchmark::kMicrosecond);

// A public-data client of a started simulator, both with the rate limits
// lifted: these benches time our own cost per request, not the limits' pacing.
std::unique_ptr<ExchangeApi> lifted_public_client(okxsim::Simulator& sim) {
  sim.lift_rate_limits();
  sim.start();
  ClientOptions options{"", "", "", "1", sim.base_url(), std::chrono::seconds(10)};
  options.rate_limits = ClientOptions::RateLimits::kLifted;
  return make_exchange_client(options);
}

const Json kCandleParams = {{"instId", "BTC-USDT-SWAP"}, {"bar", "3m"}, {"limit", "200"}};

void BM_CandlesRoundTrip(benchmark::State& state) {
  okxsim::Simulator sim;
  auto client = lifted_public_client(sim);
  for (auto _ : state) benchmark::DoNotOptimize(client->candlesticks(kCandleParams));
}
BENCHMARK(BM_CandlesRoundTrip)->Unit(benchmark::kMicrosecond);

// The same answer read as the price feed reads it (no document built).
void BM_CandleRowsRoundTrip(benchmark::State& state) {
  okxsim::Simulator sim;
  auto client = lifted_public_client(sim);
  for (auto _ : state) benchmark::DoNotOptimize(client->candle_rows(kCandleParams));
}
BENCHMARK(BM_CandleRowsRoundTrip)->Unit(benchmark::kMicrosecond);

// Reading one candle answer's text, without the round trip.
void BM_ReadCandleRows(benchmark::State& state) {
  okxsim::Simulator sim;
  sim.start();
  auto client = make_exchange_client(ClientOptions{"", "", "", "1", sim.base_url(), std::chrono::seconds(10)});
  const std::string text =
      client->candlesticks({{"instId", "BTC-USDT-SWAP"}, {"bar", "3m"}, {"limit", "200"}}).dump();
  for (auto _ : state) benchmark::DoNotOptimize(read_candle_rows(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCandleRows)->Unit(benchmark::kMicrosecond);

// What the shared request budget adds to every request: the file lock, the
// slot lookup and the recorded time (a window of 0 never makes it wait).
void BM_BudgetAcquire(benchmark::State& state) {
  const auto file = std::filesystem::temp_directory_path() / ("budget-bench-" + std::to_string(::getpid()));
  auto budget = state.range(0) ? RequestBudget::shared(file) : RequestBudget::in_memory("bench");
  const RateRule rule{60, std::chrono::milliseconds(0), RateRule::Scope::kUserInstrument};
  for (auto _ : state) budget->acquire("GET /api/v5/trade/order BTC-USDT-SWAP", rule, RequestPriority::kTrading);
  std::filesystem::remove(file);
}
BENCHMARK(BM_BudgetAcquire)->Arg(0)->Arg(1)->ArgName("file");

void BM_CachedCatalog(benchmark::State& state) {
  okxsim::Simulator sim;
  sim.start();
  InstrumentCatalog catalog;
  catalog.catalog(sim.base_url());
  for (auto _ : state) benchmark::DoNotOptimize(catalog.catalog(sim.base_url()));
}
BENCHMARK(BM_CachedCatalog)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace harbrook
