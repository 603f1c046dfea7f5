// Strategy state saves with 1, 10, 100 and 500 contracts' records in the
// state document; the saving trader has a new price to record every time
// (a save that would change only the record's save time writes nothing).
//  BM_StateSave        the trader's own save (fsync of the file and directory).
//  BM_StateSaveNoSync  the same save through the process's memo of the file
//                      (state_file_memo.h), without the disk sync: what a save
//                      costs besides the sync.
//  BM_StateRecordText  forming one record's text from the trader's fields.
//  BM_StateSaveVsRawReplace  in one run, alternately, the trader's save and a
//                      raw durable replace (temporary file, write, fsync,
//                      rename, directory fsync) of the very bytes the save
//                      wrote: counters save_us, raw_us and ratio (save / raw).
// The document lives in BENCH_DIR (default: the system temporary directory);
// the sync cost depends on that file system, so note it with the numbers.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/documents.h"
#include "core/json.h"
#include "core/random.h"
#include "engine/engine_context.h"
#include "engine/state_file_memo.h"
#include "engine/symbol_trader.h"

namespace {

using harbrook::EngineContext;
using harbrook::Json;
using harbrook::SymbolTrader;

using harbrook::bench::bench_base;

Json bench_config() { return harbrook::bench::layered_config(); }

// A state document with `contracts` traders in a cycle, each with a realistic
// record; the directory is removed with the fixture.
class StateFixture {
 public:
  explicit StateFixture(int contracts) : dir_(bench_base() / ("engine-bench-" + harbrook::random_hex(8))) {
    std::filesystem::create_directories(dir_);
    context_.account_root = dir_;
    context_.config_path = dir_ / "orvo.json";
    context_.state_path = dir_ / "orvo_state.json";
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    context_.logs.main = std::make_shared<spdlog::logger>("bench.main", sink);
    context_.logs.trade = context_.logs.stop = context_.logs.main;
    context_.logs.error = std::make_shared<spdlog::logger>("bench.error", sink);
    // Flat records already on disk, so that constructing the traders does not
    // save (and sync) once per trader.
    Json flat = Json::object();
    flat["symbol_states"] = Json::object();
    for (int i = 0; i < contracts; ++i) {
      flat["symbol_states"][symbol_name(i)] =
          harbrook::parse_json(R"({"in_position": false, "layer_idx": -1, "kdjgd": 1, "kdjgu": 2})");
    }
    harbrook::atomic_json(context_.state_path, flat, harbrook::Sync::kNo);
    for (int i = 0; i < contracts; ++i) {
      auto t = std::make_unique<SymbolTrader>(context_, symbol_name(i), bench_config(),
                                              harbrook::ExchangeClients{});
      t->in_position = true;
      t->layer_idx = 2;
      t->fill_prices = {100.5, 99.8, 98.1};
      t->layer_highs = {101.2, 99.9, 98.4};
      traders_.push_back(std::move(t));
    }
    // One document with every record, written once rather than per trader.
    Json document = Json::object();
    document["symbol_states"] = Json::object();
    for (const auto& t : traders_) document["symbol_states"][t->symbol] = t->state_record();
    harbrook::atomic_json(context_.state_path, document, harbrook::Sync::kNo);
  }
  ~StateFixture() {
    traders_.clear();
    std::filesystem::remove_all(dir_);
  }
  static std::string symbol_name(int i) { return "C" + std::to_string(i) + "-USDT-SWAP"; }
  SymbolTrader& last() { return *traders_.back(); }
  const EngineContext& context() const { return context_; }
  double bytes() const { return static_cast<double>(std::filesystem::file_size(context_.state_path)); }

 private:
  std::filesystem::path dir_;
  EngineContext context_;
  std::vector<std::unique_ptr<SymbolTrader>> traders_;
};

void BM_StateSave(benchmark::State& state) {
  StateFixture fixture(static_cast<int>(state.range(0)));
  SymbolTrader& last = fixture.last();
  double price = 100;
  for (auto _ : state) {
    last.last_observed_price = price += 0.01;  // a new price to save, as every pass has
    last._save_strategy_state();
  }
  state.counters["bytes"] = fixture.bytes();
}
BENCHMARK(BM_StateSave)->Arg(1)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_StateSaveNoSync(benchmark::State& state) {
  StateFixture fixture(static_cast<int>(state.range(0)));
  SymbolTrader& last = fixture.last();
  harbrook::StateFileMemo& memo = harbrook::state_file_memo(fixture.context().state_path);
  last._save_strategy_state();  // the memo now holds the file it wrote
  double price = 100;
  for (auto _ : state) {
    last.last_observed_price = price += 0.01;
    std::lock_guard<std::mutex> hold(memo.mutex());
    memo.refresh();
    memo.save(last.symbol, last.state_record(), harbrook::Sync::kNo);
  }
  state.counters["bytes"] = fixture.bytes();
  state.counters["parses"] = memo.parses();
}
BENCHMARK(BM_StateSaveNoSync)->Arg(1)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// Forming one record's text, the part of a save that is neither reading nor
// writing the file.
void BM_StateRecordText(benchmark::State& state) {
  StateFixture fixture(1);
  SymbolTrader& last = fixture.last();
  std::string text;
  for (auto _ : state) {
    text.clear();
    last.append_state_record(text, 2, 1767225600.25);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StateRecordText)->Unit(benchmark::kMicrosecond);

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_StateSaveVsRawReplace(benchmark::State& state) {
  StateFixture fixture(static_cast<int>(state.range(0)));
  SymbolTrader& last = fixture.last();
  const auto& path = fixture.context().state_path;
  const auto& text = harbrook::state_file_memo(path).text();
  const std::filesystem::path raw = path.parent_path() / "raw.json";
  std::int64_t save_ns = 0;
  std::int64_t raw_ns = 0;
  double price = 100;
  for (auto _ : state) {
    last.last_observed_price = price += 0.01;
    std::int64_t started = wall_ns();
    last._save_strategy_state();
    save_ns += wall_ns() - started;
    const std::string bytes = text;  // copied outside the timing
    started = wall_ns();
    harbrook::atomic_write_text(raw, bytes);
    raw_ns += wall_ns() - started;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_us"] = static_cast<double>(save_ns) / n / 1e3;
  state.counters["raw_us"] = static_cast<double>(raw_ns) / n / 1e3;
  state.counters["ratio"] = static_cast<double>(save_ns) / static_cast<double>(raw_ns);
  state.counters["bytes"] = fixture.bytes();
}
BENCHMARK(BM_StateSaveVsRawReplace)->Arg(1)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
