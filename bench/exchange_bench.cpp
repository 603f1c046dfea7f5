// Costs of talking to the exchange that are ours rather than the network's:
// signing a request, and a full signed round trip over loopback to the
// simulator on a kept-alive connection (client overhead + HTTP + JSON).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "exchange/candles.h"
#include "exchange/instruments.h"
#include "exchange/okx_client.h"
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
  sim.start();
  auto client = make_exchange_client(ClientOptions{okxsim::kDemoApiKey, okxsim::kDemoSecretKey,
                                                   okxsim::kDemoPassphrase, "1", sim.base_url(),
                                                   std::chrono::seconds(10)});
  const Json params = {{"instType", "SWAP"}, {"instId", "BTC-USDT-SWAP"}};
  for (auto _ : state) benchmark::DoNotOptimize(client->positions(params));
}
BENCHMARK(BM_SignedRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_CandlesRoundTrip(benchmark::State& state) {
  okxsim::Simulator sim;
  sim.start();
  auto client = make_exchange_client(ClientOptions{"", "", "", "1", sim.base_url(), std::chrono::seconds(10)});
  const Json params = {{"instId", "BTC-USDT-SWAP"}, {"bar", "3m"}, {"limit", "200"}};
  for (auto _ : state) benchmark::DoNotOptimize(client->candlesticks(params));
}
BENCHMARK(BM_CandlesRoundTrip)->Unit(benchmark::kMicrosecond);

// The same answer read as the price feed reads it (no document built).
void BM_CandleRowsRoundTrip(benchmark::State& state) {
  okxsim::Simulator sim;
  sim.start();
  auto client = make_exchange_client(ClientOptions{"", "", "", "1", sim.base_url(), std::chrono::seconds(10)});
  const Json params = {{"instId", "BTC-USDT-SWAP"}, {"bar", "3m"}, {"limit", "200"}};
  for (auto _ : state) benchmark::DoNotOptimize(client->candle_rows(params));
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
