// Cost of the analysis entry gate as a trader pays it before every entry: the
// cached snapshot is read, parsed, validated and searched for the contract.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <unistd.h>

#include "analysis/clock.h"
#include "analysis/entry_gate.h"
#include "analysis/snapshot.h"
#include "analysis/source.h"
#include "core/documents.h"

namespace {

using harbrook::Json;
namespace analysis = harbrook::analysis;

// The snapshot's timestamps, the clock and the validation all hang on this one instant, so the
// document has the same age in each iteration, however long the run takes.
constexpr double kNow = 1765000000.0;

// Both readings equal the `fetched_at` and `fetched_monotonic` values written into the cache file,
// so the entry's age is zero on either clock and stays there.
class FixedClock : public analysis::Clock {
 public:
  double wall() const override { return kNow; }
  double monotonic() const override { return 1000; }
};

// UTC text in whole seconds, since the cast drops any fraction: 1765000000.0 gives
// 2025-12-06T05:46:40Z, 20 characters and a terminator in the 32-byte buffer.
std::string iso(double epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// An extended snapshot with `contracts` contracts.
Json snapshot(int contracts) {
  Json configs = Json::object(), details = Json::object();
  for (int i = 0; i < contracts; ++i) {
    const std::string id = "C" + std::to_string(i) + "-USDT-SWAP";
    configs[id] = {{"dkcs", "long"}, {"kdjgd", 95},  {"kdjgu", 105}, {"zsd", 90}, {"zsk", 110}, {"zy", 0.004},
                   {"martingale", {{"n", 3}, {"intervals", {0.01, 0.02, 0.03}}, {"tp_ratio", 0.005}}}};
    details[id] = {{"mid", 100}, {"price", 101}, {"tickerAt", iso(kNow)},
                   {"parameterAnalysis", {{"bollinger", {{"nextUpdateAt", iso(kNow + 600)}}}}}};
  }
  // At kNow the snapshot is 10 s old and has 290 s left of a 300 s life.
  return {{"schemaVersion", "3.1"},       {"generatedAt", iso(kNow - 10)},
          {"expiresAt", iso(kNow + 290)}, {"rangeUpdatedAt", iso(kNow - 600)},
          {"configs", configs},           {"details", details}};
}

void BM_EntryPermissionWarmCache(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("analysis-bench-" + std::to_string(::getpid()));
  analysis::SourceOptions options;
  options.origin = "http://127.0.0.1:1";  // never asked: the cache is fresh
  options.clock = std::make_shared<FixedClock>();
  const analysis::Source source(dir, options);
  // Written once before the loop, so the timed part only reads it.
  harbrook::atomic_json(source.cache_path(), {{"fetched_at", kNow},
                                              {"fetched_monotonic", 1000},
                                              {"data", snapshot(static_cast<int>(state.range(0)))}});
  Json config = {{"analysis_source", "ai"}, {"martingale", {{"n", 3}}}};
  for (auto _ : state) {
    const std::string answer = analysis::entry_permission(source, "C0-USDT-SWAP", config, "long", 99);
    // An empty answer means permission; any other text is the reason for refusal and becomes the
    // benchmark's error.
    if (!answer.empty()) state.SkipWithError(answer.c_str());
    benchmark::DoNotOptimize(answer);
  }
  std::filesystem::remove_all(dir);
}
// The contract looked up stays the same; only the document around it grows from 10 to 300 entries.
BENCHMARK(BM_EntryPermissionWarmCache)->Arg(10)->Arg(300)->Unit(benchmark::kMicrosecond);

// The document is built in memory before timing, so file reading and parsing, which the warm-cache
// benchmark pays, are left out here.
void BM_ValidateAndRecommend(benchmark::State& state) {
  const Json document = snapshot(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    analysis::validate_snapshot(document, kNow);
    benchmark::DoNotOptimize(analysis::recommendation(document, "C0-USDT-SWAP"));
  }
}
BENCHMARK(BM_ValidateAndRecommend)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
