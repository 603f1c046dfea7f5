// rate_limit_run [--seconds N] [--contracts N] [--binary PATH] [--dir PATH]
//
// The real worker process trading N contracts (default 10) at the smallest
// symbol_delay (0.1 s), and the console's account monitor on the same demo
// account in this process, both against the strict loopback simulator for N
// seconds (default 600). The two processes share the account's request budget
// through the data directory, as a console and its worker do. At the end it
// prints, per endpoint, OKX's limit, the requests admitted, the requests the
// simulator refused with 50011, and the busiest window (the most requests the
// simulator admitted within one window for one counted key), plus the worker's
// contract errors. Exit status 1 when any request was refused.
//
// The market: each contract walks randomly around 50 (one step per contract
// and second, up to 0.4 %), so the traders open, add and take profit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/documents.h"
#include "exchange/credential_store.h"
#include "monitor/monitor.h"
#include "simulator/simulator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using harbrook::Json;

struct Options {
  int seconds = 600;
  int contracts = 10;
  fs::path binary;
  fs::path dir;
};

Options parse(int argc, char** argv) {
  Options o;
  o.binary = fs::canonical("/proc/self/exe").parent_path().parent_path() / "Harbrook";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") o.seconds = std::atoi(argv[i + 1]);
    if (arg == "--contracts") o.contracts = std::atoi(argv[i + 1]);
    if (arg == "--binary") o.binary = argv[i + 1];
    if (arg == "--dir") o.dir = argv[i + 1];
  }
  if (o.dir.empty()) o.dir = harbrook::bench::bench_base() / ("rate-limit-run-" + std::to_string(::getpid()));
  return o;
}

std::string contract_id(int i) {
  const char name[] = {'R', static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26), '\0'};
  return std::string(name) + "-USDT-SWAP";
}

pid_t start_worker(const Options& o, const fs::path& root, const std::string& base_url) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ORVO_", 0) == 0 || entry.rfind("OKX_", 0) == 0 || entry.rfind("HARBROOK_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("ORVO_ACCOUNT_ROOT=" + root.string());
  env.push_back("ORVO_ACCOUNT_ID=default");
  env.push_back("HARBROOK_APP_DATA_DIR=" + root.string());
  env.push_back("HARBROOK_OKX_BASE_URL=" + base_url);
  env.push_back("HARBROOK_ANALYSIS_URL=http://127.0.0.1:1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {o.binary.string(), "--worker", "--mode", "demo"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (root / "worker-output.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + o.binary.string());
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path root = o.dir;
  fs::create_directories(root);
  harbrook::atomic_write_text(root / ".account.json", "{\"id\":\"default\"}");

  okxsim::Simulator sim;
  std::vector<std::string> ids;
  for (int i = 0; i < o.contracts; ++i) {
    ids.push_back(contract_id(i));
    sim.set_instrument(Json{{"instId", ids.back()}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"},
                            {"ctMult", "1"}, {"ctValCcy", ids.back().substr(0, 3)}, {"lotSz", "1"}, {"minSz", "1"},
                            {"tickSz", "0.01"}, {"state", "live"}, {"settleCcy", "USDT"}, {"lever", "100"}});
    sim.set_price(ids.back(), 50);
  }
  sim.start();

  Json config{{"symbol_delay", 0.1}, {"symbols", Json::object()}};
  for (const std::string& id : ids) {
    Json c = harbrook::bench::layered_config(99999);
    c["kdjgd"] = 1;
    config["symbols"][id] = c;
  }
  harbrook::atomic_write_text(root / "orvo.json", config.dump());
  Json request{{"revision", "initial"}, {"api_key", okxsim::kDemoApiKey}, {"secret_key", okxsim::kDemoSecretKey},
               {"passphrase", okxsim::kDemoPassphrase}};
  harbrook::save_credentials(root, "demo", request);

  // This process is the console: the same data directory, the same simulator.
  setenv("HARBROOK_APP_DATA_DIR", root.c_str(), 1);
  setenv("HARBROOK_OKX_BASE_URL", sim.base_url().c_str(), 1);

  std::atomic<bool> running{true};
  std::thread market([&] {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> step(-0.004, 0.004);
    std::map<std::string, double> price;
    for (const auto& id : ids) price[id] = 50;
    while (running) {
      for (const auto& id : ids) {
        price[id] = std::max(1.0, std::round(price[id] * (1 + step(random)) * 100) / 100);
        sim.set_price(id, price[id]);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  const auto started = std::chrono::steady_clock::now();
  const pid_t worker = start_worker(o, root, sim.base_url());
  {
    harbrook::monitor::Monitor monitor;
    monitor.enable(root, "demo");
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(o.seconds)) {
      // The browser's overview poll: readers never call the exchange, but it
      // also schedules a due collection as the console's page does.
      monitor.overview(root, "demo");
      std::this_thread::sleep_for(std::chrono::seconds(5));
      int status = 0;
      if (::waitpid(worker, &status, WNOHANG) == worker) {
        std::cerr << "the worker ended early; see " << (root / "worker-output.log") << "\n";
        break;
      }
    }
  }
  ::kill(worker, SIGINT);
  int status = 0;
  ::waitpid(worker, &status, 0);
  running = false;
  market.join();

  const Json stats = sim.rate_stats();
  std::int64_t refused = 0;
  std::printf("%-22s %9s %9s %8s %8s\n", "operation", "limit", "admitted", "refused", "busiest");
  for (const auto& [operation, s] : stats.items()) {
    if (s["admitted"].get<std::int64_t>() == 0 && s["refused"].get<std::int64_t>() == 0) continue;
    refused += s["refused"].get<std::int64_t>();
    const std::string limit = std::to_string(s["limit"].get<int>()) + "/" +
                              std::to_string(s["window_ms"].get<std::int64_t>() / 1000) + "s";
    std::printf("%-22s %9s %9lld %8lld %8d\n", operation.c_str(), limit.c_str(),
                static_cast<long long>(s["admitted"].get<std::int64_t>()),
                static_cast<long long>(s["refused"].get<std::int64_t>()), s["busiest"].get<int>());
  }
  const Json telemetry = harbrook::read_json(root / "runtime" / "telemetry.json");
  std::map<std::string, int> errors;
  const Json rows = telemetry.is_object() && telemetry.contains("symbols") ? telemetry["symbols"] : Json::object();
  for (const auto& [symbol, row] : rows.items()) {
    const std::string error = row.value("error", Json("")).is_string() ? row["error"].get<std::string>() : std::string();
    if (!error.empty()) errors[error] += 1;
  }
  std::printf("seconds %d, contracts %d, worker phase %s, orders placed %zu\n", o.seconds, o.contracts,
              telemetry.value("phase", "").c_str(), sim.orders(okxsim::kDemoAccount).size());
  for (const auto& [error, count] : errors) std::printf("contract error x%d: %s\n", count, error.c_str());
  std::printf("refused %lld\n", static_cast<long long>(refused));
  return refused == 0 ? 0 : 1;
}
