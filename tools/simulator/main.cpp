// okx-simulator [--port N] [--host 127.0.0.1] [--walk SEED [--walk-interval-ms MS]]
//               [--timeout-rate R] [--no-rate-limits]
// Serves the simulated OKX REST API until SIGINT or SIGTERM. Prints
// "okx-simulator listening on http://<host>:<port>" once it accepts requests.
// With --walk the market lives: every MS milliseconds (default 1000) the
// demo contracts take one step of their seeded random walk (market_walk.h).
// --timeout-rate answers 50004 on its own for a share R (0 to 1) of all calls;
// --no-rate-limits lifts OKX's request limits (for a reason the caller states).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "simulator/market_walk.h"
#include "simulator/simulator.h"

namespace {

// A whole number from 0 to `max`, or nullopt.
std::optional<unsigned long long> whole_number(const char* text, unsigned long long max) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || value > max) return std::nullopt;
  return value;
}

int usage() {
  std::fprintf(stderr,
               "usage: okx-simulator [--port N] [--host ADDRESS] [--walk SEED [--walk-interval-ms MS]] "
               "[--timeout-rate R] [--no-rate-limits]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string host = "127.0.0.1";
  std::optional<unsigned long long> walk_seed;
  unsigned long long walk_interval_ms = 1000;
  double timeout_rate = 0;
  bool rate_limits = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "-p") && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--walk" && i + 1 < argc) {
      walk_seed = whole_number(argv[++i], ~0ULL);
      if (!walk_seed) return usage();
    } else if (arg == "--walk-interval-ms" && i + 1 < argc) {
      const auto value = whole_number(argv[++i], 3600000);
      if (!value || *value == 0) return usage();
      walk_interval_ms = *value;
    } else if (arg == "--timeout-rate" && i + 1 < argc) {
      char* end = nullptr;
      timeout_rate = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(timeout_rate >= 0 && timeout_rate <= 1)) return usage();
    } else if (arg == "--no-rate-limits") {
      rate_limits = false;
    } else if (!arg.empty() && arg[0] != '-') {
      port = std::atoi(arg.c_str());
    } else {
      return usage();
    }
  }
  // A client that hangs up must not end the server, and neither must a closed
  // standard output once the address line has been read.
  std::signal(SIGPIPE, SIG_IGN);
  // Block the signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  okxsim::Simulator simulator;
  if (timeout_rate > 0) simulator.set_timeout_rate(timeout_rate);
  if (!rate_limits) simulator.lift_rate_limits();
  std::optional<okxsim::MarketWalk> walk;
  try {
    if (walk_seed) walk.emplace(okxsim::demo_market_walk(simulator, okxsim::WalkOptions{.seed = *walk_seed}));
    simulator.start(port, host);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "okx-simulator: %s\n", error.what());
    return 1;
  }
  std::printf("okx-simulator listening on %s\n", simulator.base_url().c_str());
  std::fflush(stdout);
  if (!walk) {
    int received = 0;
    sigwait(&signals, &received);
  } else {
    const timespec pause{static_cast<time_t>(walk_interval_ms / 1000), static_cast<long>(walk_interval_ms % 1000) * 1000000L};
    // The pause between steps is the wait for the stopping signal.
    while (sigtimedwait(&signals, nullptr, &pause) < 0) okxsim::step_market(simulator, *walk);
  }
  simulator.stop();
  return 0;
}
