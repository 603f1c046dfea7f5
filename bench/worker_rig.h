#pragma once
// The real worker process (`Harbrook --worker --mode demo`) in an account root
// of its own, against the in-process loopback simulator: `contracts` linear
// swaps with three layers each (sizes 1, 3 and 9), no position limit and a
// range far above the price, so that only the bench's price moves act.
//
//  start()        spawns the worker (output discarded).
//  open_layers()  moves every price so that each contract opens layer 0, then
//                 adds layers 1 and 2, one loop each; false (with a reason)
//                 when a row does not get there.
//  move_all()     sets every contract's price.
//  loop_ends()    waits for the next end of a loop's contract visits (the last
//                 contract's row changed) and for the loop's final publish.
//  cpu_ns()       the worker's CPU time so far (user and system, every thread),
//                 from the scheduler's per-task accounting.
//  user_system_ms()  the same split into user and system time (clock ticks).
//  vm_hwm_kb()    the worker's peak resident set so far.
//  stop()         interrupts the worker and reaps it.
//
// The program is found through HARBROOK_BINARY, else next to the benchmarks'
// directory (build/Harbrook for build/bench/...). Roots live in BENCH_DIR
// (default: the system temporary directory).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>
#include <nlohmann/json.hpp>
#include <sstream>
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

namespace harbrook::bench {

class WorkerRig {
 public:
  explicit WorkerRig(int contracts)
      : contracts_(contracts), root_(bench_base() / ("worker-rig-" + random_hex(8))) {
    std::filesystem::create_directories(root_);
    atomic_write_text(root_ / ".account.json", "{\"id\":\"default\"}\n");
    Json request = Json::object();
    request["revision"] = "initial";
    request["api_key"] = okxsim::kDemoApiKey;
    request["secret_key"] = okxsim::kDemoSecretKey;
    request["passphrase"] = okxsim::kDemoPassphrase;
    save_credentials(root_, "demo", request);
    sim_.set_cash(okxsim::kDemoAccount, "USDT", 1e9);
    Json config = Json::object();
    config["symbol_delay"] = 0.1;
    config["symbols"] = Json::object();
    for (int i = 0; i < contracts; ++i) {
      const std::string id = symbol(i);
      sim_.set_instrument(Json{{"instId", id}, {"instType", "SWAP"}, {"ctType", "linear"}, {"ctVal", "1"},
                               {"ctMult", "1"}, {"lotSz", "1"}, {"minSz", "1"}, {"tickSz", "0.01"},
                               {"state", "live"}, {"settleCcy", "USDT"}, {"lever", "100"}});
      sim_.set_price(id, 100);
      config["symbols"][id] = layered_config(99999, 0);
    }
    atomic_json(root_ / "orvo.json", config);
    // The worker's own request budget paces it; the bench measures its cost,
    // not the simulator's refusals.
    sim_.lift_rate_limits();
    sim_.start();
  }

  ~WorkerRig() {
    stop();
    sim_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static std::string symbol(int i) { return "C" + std::to_string(i) + "-USDT-SWAP"; }
  const std::filesystem::path& root() const { return root_; }
  int contracts() const { return contracts_; }
  okxsim::Simulator& sim() { return sim_; }

  void start() {
    const std::string program = harbrook_program().string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "ORVO_ACCOUNT_ID" || name == "OKX_FLAG" || name == "ORVO_STATE_FILE" ||
          name == "ORVO_ACCOUNT_ROOT" || name == "HARBROOK_APP_DATA_DIR" || name == "HARBROOK_OKX_BASE_URL" ||
          name == "HARBROOK_ANALYSIS_URL") {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("ORVO_ACCOUNT_ROOT=" + root_.string());
    env.push_back("HARBROOK_APP_DATA_DIR=" + root_.string());
    env.push_back("HARBROOK_OKX_BASE_URL=" + sim_.base_url());
    env.push_back("HARBROOK_ANALYSIS_URL=http://127.0.0.1:1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program, "--worker", "--mode", "demo"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(root_.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // The telemetry as last published; {} while it cannot be read.
  Json telemetry() const {
    try {
      return read_json(root_ / "runtime" / "telemetry.json", Json::object());
    } catch (const std::exception&) {
      return Json::object();
    }
  }

  // Polls the telemetry until `done` holds, the worker failed, or `limit`.
  bool wait_for(const std::function<bool(const Json&)>& done, std::chrono::seconds limit, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const Json t = telemetry();
      const std::string phase = t.value("phase", "");
      if (phase == "failed" || phase == "stopped") {
        why = "worker ended: " + t.value("error", std::string());
        return false;
      }
      if (done(t)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "timed out";
    return false;
  }

  // Every contract's row shows `layers` layers and no error.
  bool all_rows(const Json& t, int layers) const {
    if (!t.contains("symbols") || static_cast<int>(t["symbols"].size()) != contracts_) return false;
    for (const auto& [id, row] : t["symbols"].items()) {
      if (row.value("layers", -1) != layers || !row.value("error", std::string("x")).empty()) return false;
    }
    return true;
  }

  bool open_layers(std::string& why) {
    // Layer 0 at 100; layer 1 when the price is 0.33% below the newest fill
    // (99.6), layer 2 likewise (99.2). Nothing else triggers at 99.2.
    const double prices[] = {100, 99.6, 99.2};
    for (int layers = 1; layers <= 3; ++layers) {
      move_all(prices[layers - 1]);
      if (!wait_for([&](const Json& t) { return all_rows(t, layers); }, limit(), why)) {
        why = "layer " + std::to_string(layers - 1) + " did not open everywhere: " + why;
        return false;
      }
    }
    sim_.clear_requests();  // the simulator's request log would grow with every call
    return true;
  }

  // Every contract's price (the simulator's last trade).
  void move_all(double price) {
    for (int i = 0; i < contracts_; ++i) sim_.set_price(symbol(i), price);
  }

  // The last contract's row changed (its visit ended a loop's visits); then
  // a little longer, into the loop's 3-second pause after its final publish.
  bool loop_ends(std::string& why) {
    const std::string last = symbol(contracts_ - 1);
    const auto stamp = [&](const Json& t) {
      return t.contains("symbols") && t["symbols"].contains(last) ? t["symbols"][last].value("updated_at", 0.0) : 0.0;
    };
    const double before = stamp(telemetry());
    if (!wait_for([&](const Json& t) { return stamp(t) != before; }, limit(), why)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return true;
  }

  std::int64_t cpu_ns() const {
    std::int64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        std::int64_t on_cpu = 0;
        if (in >> on_cpu) total += on_cpu;
      }
      ::closedir(dir);
    }
    return total;
  }

  // User and system CPU time so far (all threads), milliseconds, from the
  // process's utime and stime (clock ticks).
  std::pair<double, double> user_system_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start after ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) user = std::stod(field);
      if (i == 15) {
        system = std::stod(field);
        break;
      }
    }
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {user * tick_ms, system * tick_ms};
  }

  long vm_hwm_kb() const { return status_kb("VmHWM:"); }
  long vm_rss_kb() const { return status_kb("VmRSS:"); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static std::filesystem::path harbrook_program() {
    if (const char* path = std::getenv("HARBROOK_BINARY"); path && *path) return path;
    return executable_path().parent_path().parent_path() / "Harbrook";
  }

  // A loop of n contracts takes at least n x 0.1 s of pauses.
  std::chrono::seconds limit() const { return std::chrono::seconds(120 + contracts_); }

  long status_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
  }

  int contracts_;
  std::filesystem::path root_;
  okxsim::Simulator sim_;
  pid_t pid_ = -1;
};

}  // namespace harbrook::bench
