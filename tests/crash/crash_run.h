#pragma once
// One crash run of the real worker process against an in-process simulator:
// a scripted trading scenario, the worker killed with SIGKILL at a chosen
// point (the Nth exchange request, before or after the exchange handled it,
// or at a given time after start), restarted until the contract settles, and
// then checked:
//   - the state file is a whole document that the trader loads;
//   - no client order id was sent twice;
//   - a contract that trades on has exactly the exchange position its records
//     expect, no guard left and no strategy order resting that no record knows;
//   - a blocked contract keeps its message over several visits and its last
//     worker life sent no order at all.
// Every violation is returned as a defect text; the caller asserts on them. A
// run that does not settle says whether the worker ended or went on, with the
// heartbeat and the row's updated_at as they changed, the worker's threads or
// exit, its last log lines and the exchange's last requests.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook::testing {

inline constexpr const char* kCrashContract = "TST-USDT-SWAP";

struct CrashScenario {
  std::string name;
  Json overrides;             // configuration keys over the base configuration
  std::vector<double> path;   // one price per decision pass (3m candle reads)
};

// Where the worker dies. Request kills count the REST requests of the first
// worker life (1-based), also those it makes after the run came to rest;
// `after` kills once the exchange has handled the request (the worker never
// sees its answer), otherwise before it (the request never reaches the
// exchange). Only the first life can die this way. Timer kills fire `at`
// after each start of a worker life, one per entry.
struct KillPoint {
  int request = 0;  // 0: timer kills
  bool after = false;
  std::vector<std::chrono::milliseconds> at;
  std::string label() const;
};

struct CrashEnding {
  bool reached = false;      // the kill happened
  std::string killed_at;     // operation and phase, or the times of the timer kills
  std::string outcome;       // "resumed", "blocked: <message>" or "kill point not reached"
  std::vector<std::string> defects;
  // Every order the exchange received, oldest first, each as
  // "<side> <posSide> <ordType> <sz>[ @<px>][ guarded]" (guarded: an "ORVOR" client id).
  std::vector<std::string> orders;
  // Filled by reference runs: the operations of every request until settled
  // and how long the run took.
  std::vector<std::string> operations;
  std::chrono::milliseconds duration{0};
};

// Runs the scenario once with the given kill (a default KillPoint kills
// nothing: the reference run).
CrashEnding run_crash(const CrashScenario& scenario, const KillPoint& kill);

// The per-contract configuration the scenarios start from: multipliers 1, 3,
// 9; intervals 0.0033, 0.0033, 0.01; zy 0.003; tp_ratio 0.0033; no position
// limit; a range that never switches.
Json crash_config(const Json& overrides);

}  // namespace harbrook::testing
