// Peak memory of the real worker process (`Harbrook --worker --mode demo`) with
// 1, 50, 200 and 500 contracts, against the loopback simulator (worker_rig.h).
// One run per size: the worker is started and the prices are moved until every
// contract holds its three layers (records, rows and positions at their full
// size); then one more whole loop (with its account refresh, which reads every
// position) and the worker's peak resident set is read before it is stopped.
// Counters: vm_hwm_mb (VmHWM), vm_rss_mb (VmRSS at the end), state_kb and
// telemetry_kb (document sizes); started_hwm_mb and layers_hwm_mb, the peak
// so far once the worker runs its loop and once the layers are open, tell
// where the peak was reached.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "worker_rig.h"

namespace {

namespace fs = std::filesystem;
using harbrook::Json;

void BM_WorkerPeakMemory(benchmark::State& state) {
  const int contracts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    harbrook::bench::WorkerRig rig(contracts);
    rig.start();
    std::string why;
    if (!rig.wait_for([](const Json& t) { return t.value("phase", "") == "running"; }, std::chrono::seconds(600),
                      why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.counters["started_hwm_mb"] = static_cast<double>(rig.vm_hwm_kb()) / 1024.0;
    // The account is refreshed at most every 20 seconds: wait for loops until
    // one began after the layers were open and at least 20 s have passed.
    const auto opened = std::chrono::steady_clock::now();
    if (!rig.open_layers(why) || !rig.loop_ends(why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.counters["layers_hwm_mb"] = static_cast<double>(rig.vm_hwm_kb()) / 1024.0;
    while (std::chrono::steady_clock::now() - opened < std::chrono::seconds(25)) {
      if (!rig.loop_ends(why)) {
        state.SkipWithError(why.c_str());
        return;
      }
    }
    const Json t = rig.telemetry();
    if (!t.contains("positions") || static_cast<int>(t["positions"].size()) != contracts) {
      state.SkipWithError("the account snapshot does not show every position");
      break;
    }
    state.counters["vm_hwm_mb"] = static_cast<double>(rig.vm_hwm_kb()) / 1024.0;
    state.counters["vm_rss_mb"] = static_cast<double>(rig.vm_rss_kb()) / 1024.0;
    state.counters["state_kb"] = static_cast<double>(fs::file_size(rig.root() / "orvo_state_demo.json")) / 1024.0;
    state.counters["telemetry_kb"] =
        static_cast<double>(fs::file_size(rig.root() / "runtime" / "telemetry.json")) / 1024.0;
  }
}
BENCHMARK(BM_WorkerPeakMemory)->Arg(1)->Arg(50)->Arg(200)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
