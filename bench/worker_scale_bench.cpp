// The real worker's cost per contract visit as the number of contracts grows:
// 10, 100 and 500 contracts, every one in position with three layers (see
// worker_rig.h), against the loopback simulator. Once the layers are open the
// bench lets the worker run whole loops and divides the worker's CPU time
// (user and system, all threads) by the visits made: that is everything a
// visit costs, its exchange calls, state saves and telemetry writes, and the
// loop's own tail (account refresh, final publish) spread over the visits.
// The price moves a little between loops, so that every pass has a new
// price to record.
//
// Counters:
//  cpu_per_visit_ms  worker CPU per contract visit, milliseconds;
//                    user_per_visit_ms and system_per_visit_ms split it (from
//                    clock ticks, so coarser).
//  vm_hwm_mb         the worker's peak resident set (VmHWM) at the end.
//  state_kb, telemetry_kb  the documents' sizes.
// A flat cost per visit shows as the same cpu_per_visit_ms at every size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "worker_rig.h"

namespace {

namespace fs = std::filesystem;

void BM_WorkerVisit(benchmark::State& state) {
  const int contracts = static_cast<int>(state.range(0));
  // Enough loops for a steady figure: about 200 visits, at least two loops.
  const int loops = std::max(2, 200 / contracts);
  for (auto _ : state) {
    harbrook::bench::WorkerRig rig(contracts);
    rig.start();
    std::string why;
    if (!rig.open_layers(why) || !rig.loop_ends(why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    const auto cpu = rig.cpu_ns();
    const auto split = rig.user_system_ms();
    for (int i = 0; i < loops; ++i) {
      // The price moves a little every loop, as a market does (nothing
      // triggers between 99.2 and 99.25): every pass has a new price to save.
      rig.move_all(i % 2 ? 99.2 : 99.25);
      if (!rig.loop_ends(why)) {
        state.SkipWithError(why.c_str());
        return;
      }
    }
    const double spent = static_cast<double>(rig.cpu_ns() - cpu);
    const double visits = static_cast<double>(loops) * contracts;
    state.counters["cpu_per_visit_ms"] = spent / 1e6 / visits;
    const auto split_after = rig.user_system_ms();
    state.counters["user_per_visit_ms"] = (split_after.first - split.first) / visits;
    state.counters["system_per_visit_ms"] = (split_after.second - split.second) / visits;
    state.counters["vm_hwm_mb"] = static_cast<double>(rig.vm_hwm_kb()) / 1024.0;
    state.counters["state_kb"] = static_cast<double>(fs::file_size(rig.root() / "orvo_state_demo.json")) / 1024.0;
    state.counters["telemetry_kb"] =
        static_cast<double>(fs::file_size(rig.root() / "runtime" / "telemetry.json")) / 1024.0;
    state.counters["loops"] = loops;
  }
}
BENCHMARK(BM_WorkerVisit)->Arg(10)->Arg(100)->Arg(200)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
