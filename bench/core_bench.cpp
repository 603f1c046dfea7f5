// Costs of the shared file protocol on a realistic configuration document, and
// of the exact decimals that every order size goes through.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/config_schema.h"
#include "core/decimal.h"
#include "core/documents.h"
#include "core/quantities.h"

namespace harbrook {
namespace {

namespace fs = std::filesystem;

// A configuration document with 100 contracts of the default configuration.
Json hundred_contracts() {
  Json doc = {{"symbol_delay", 0.5}, {"symbols", Json::object()}};
  for (int i = 0; i < 100; ++i) {
    Json cfg = default_symbol_config();
    // Sizes run from 0.1 for C0 to about 10 for C99, so the entries differ in more than their key.
    cfg["sz"] = 0.1 * (i + 1);
    doc["symbols"]["C" + std::to_string(i) + "-USDT-SWAP"] = cfg;
  }
  return doc;
}

// The document is built before the loop; only the signature over all 100 contracts is timed.
void BM_Signature(benchmark::State& state) {
  Json doc = hundred_contracts();
  for (auto _ : state) benchmark::DoNotOptimize(signature(doc));
}
BENCHMARK(BM_Signature);

void BM_ValidateConfig(benchmark::State& state) {
  Json doc = hundred_contracts();
  for (auto _ : state) validate_config(doc);
}
BENCHMARK(BM_ValidateConfig);

// The argument picks the sync mode, so the gap between the two runs is the price of syncing. Each
// iteration writes to the same path, and the process id keeps parallel runs in separate
// directories.
void BM_AtomicJson(benchmark::State& state) {
  Sync sync = state.range(0) ? Sync::kYes : Sync::kNo;
  fs::path dir = fs::temp_directory_path() / ("core_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  Json doc = hundred_contracts();
  for (auto _ : state) atomic_json(dir / "orvo.json", doc, sync);
  fs::remove_all(dir);
}
BENCHMARK(BM_AtomicJson)->Arg(1)->Arg(0)->ArgName("sync")->Unit(benchmark::kMicrosecond);

void BM_DecimalParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Decimal::parse("0.123"));
}
BENCHMARK(BM_DecimalParse);

void BM_DecimalMultiply(benchmark::State& state) {
  // Parsing happens once outside the loop, and the results are dereferenced unchecked, so these
  // literals must be valid decimals.
  Decimal size = *Decimal::parse("0.123");
  Decimal multiplier = *Decimal::parse("9");
  for (auto _ : state) benchmark::DoNotOptimize(size * multiplier);
}
BENCHMARK(BM_DecimalMultiply);

// The quotient, about 0.0037357, has no finite decimal expansion, so this is a division that
// cannot come out even.
void BM_DecimalDivide(benchmark::State& state) {
  Decimal room = *Decimal::parse("250.75");
  Decimal unit = *Decimal::parse("67123.4");
  for (auto _ : state) benchmark::DoNotOptimize(room / unit);
}
BENCHMARK(BM_DecimalDivide);

// 1.107 is the product 0.123 * 9 from the multiplication benchmark.
void BM_DecimalText(benchmark::State& state) {
  Decimal size = *Decimal::parse("1.107");
  for (auto _ : state) benchmark::DoNotOptimize(size.plain_text());
}
BENCHMARK(BM_DecimalText);

// The inputs are Json, numbers for the sizes and strings for the lot fields, so reading them is
// part of the cost. The product 1.107 is exactly 1107 lots of 0.001.
void BM_LayerSize(benchmark::State& state) {
  Json base = 0.123;
  Json multiplier = 9.0;
  Json instrument = {{"lotSz", "0.001"}, {"minSz", "0.001"}};
  for (auto _ : state) benchmark::DoNotOptimize(layer_size(base, multiplier, instrument));
}
BENCHMARK(BM_LayerSize);

}  // namespace
}  // namespace harbrook
