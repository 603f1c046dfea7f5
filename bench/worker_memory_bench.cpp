// Peak memory of the real worker process (`Harbrook --worker --mode demo`) with
// 1, 50 and 500 contracts, against the loopback simulator. One run per size:
// the worker is started, left to finish its first complete loop (telemetry
// shows cycle_seconds), interrupted, and its ru_maxrss read from wait4.
// Counters: peak_rss_mb, first_loop_s (the worker's own cycle_seconds),
// telemetry_kb and state_kb (document sizes after the loop).
//
// The program is found through HARBROOK_BINARY, else next to this benchmark's
// directory (build/Harbrook for build/bench/...). Roots live in BENCH_DIR
// (default: the system temporary directory).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/documents.h"
#include "core/json.h"
#include "core/random.h"
#include "core/roots.h"
#include "exchange/credential_store.h"
#include "simulator/simulator.h"

namespace {

namespace fs = std::filesystem;
using harbrook::Json;
using namespace std::chrono_literals;

fs::path harbrook_program() {
  if (const char* path = std::getenv("HARBROOK_BINARY"); path && *path) return path;
  return harbrook::executable_path().parent_path().parent_path() / "Harbrook";
}

using harbrook::bench::bench_base;

Json contract_config() { return harbrook::bench::layered_config(); }

// The worker in an account root, its output discarded.
pid_t spawn_worker(const fs::path& root, const std::string& base_url) {
  const std::string program = harbrook_program().string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "ORVO_ACCOUNT_ID" || name == "OKX_FLAG" || name == "ORVO_STATE_FILE" ||
        name == "ORVO_ACCOUNT_ROOT" || name == "HARBROOK_APP_DATA_DIR" || name == "HARBROOK_OKX_BASE_URL") {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("ORVO_ACCOUNT_ROOT=" + root.string());
  env.push_back("HARBROOK_APP_DATA_DIR=" + root.string());
  env.push_back("HARBROOK_OKX_BASE_URL=" + base_url);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program, "--worker", "--mode", "demo"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(root.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void BM_WorkerPeakMemory(benchmark::State& state) {
  const int contracts = static_cast<int>(state.range(0));
  okxsim::Simulator sim;
  sim.start();
  const fs::path root = bench_base() / ("worker-bench-" + harbrook::random_hex(8));
  fs::create_directories(root);
  harbrook::atomic_write_text(root / ".account.json", "{\"id\":\"default\"}\n");
  Json request = Json::object();
  request["revision"] = "initial";
  request["api_key"] = okxsim::kDemoApiKey;
  request["secret_key"] = okxsim::kDemoSecretKey;
  request["passphrase"] = okxsim::kDemoPassphrase;
  harbrook::save_credentials(root, "demo", request);
  Json config = Json::object();
  config["symbol_delay"] = 0.1;
  config["symbols"] = Json::object();
  for (int i = 0; i < contracts; ++i) {
    const std::string id = "C" + std::to_string(i) + "-USDT-SWAP";
    sim.set_instrument(Json{{"instType", "SWAP"}, {"instId", id}});
    config["symbols"][id] = contract_config();
  }
  harbrook::atomic_json(root / "orvo.json", config);

  for (auto _ : state) {
    const pid_t pid = spawn_worker(root, sim.base_url());
    const auto limit = std::chrono::steady_clock::now() + 30min;
    Json telemetry;
    while (std::chrono::steady_clock::now() < limit) {
      try {
        telemetry = harbrook::read_json(root / "runtime" / "telemetry.json", Json::object());
      } catch (const std::exception&) {
      }
      const std::string phase = telemetry.value("phase", "");
      if (telemetry.contains("cycle_seconds") || phase == "failed" || phase == "stopped") break;
      std::this_thread::sleep_for(200ms);
    }
    ::kill(pid, SIGINT);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (telemetry.value("phase", "") != "running") {
      state.SkipWithError(("worker did not run a loop: " + telemetry.value("error", std::string())).c_str());
      break;
    }
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["first_loop_s"] = telemetry.value("cycle_seconds", 0.0);
    state.counters["telemetry_kb"] =
        static_cast<double>(fs::file_size(root / "runtime" / "telemetry.json")) / 1024.0;
    state.counters["state_kb"] = static_cast<double>(fs::file_size(root / "orvo_state_demo.json")) / 1024.0;
  }
  fs::remove_all(root);
}
BENCHMARK(BM_WorkerPeakMemory)->Arg(1)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
