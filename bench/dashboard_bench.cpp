// GET /api/dashboard over loopback for an account of 50 contracts with a fresh
// telemetry document, a state file holding every contract and the monitor's
// snapshot reader attached: 8 keep-alive clients at once, each request timed;
// the counters give the latency percentiles (goal: p99 under 10 ms).
//
//   build/dashboard_bench
//
// Each run builds a throw-away data directory under the system's temp folder.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "console/app.h"
#include "console/console_app.h"
#include "console/http/http_server.h"
#include "console/http/in_process_client.h"
#include "console/store/sqlite_db.h"
#include "core/config_schema.h"
#include "core/documents.h"
#include "core/password_hash.h"
#include "exchange/credential_store.h"
#include "monitor/monitor.h"

namespace harbrook::console {
namespace {

constexpr const char* kPassword = "bench password 1";
// One iteration of the loopback benchmark sends 8 * 250 = 2000 requests.
constexpr int kContracts = 50;
constexpr int kClients = 8;
constexpr int kRequestsPerClient = 250;

// The configuration, the telemetry rows and the saved states all use this key, so entry i means
// the same contract in each document.
std::string contract(int i) { return "C" + std::to_string(i) + "-USDT-SWAP"; }

// Writes everything the console needs into a new directory and returns its path. The caller owns
// the directory and must remove it after releasing the app.
std::filesystem::path make_account() {
  std::random_device entropy;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("harbrook-dashboard-" + std::to_string(entropy()) + std::to_string(entropy()));
  // The runtime directory has to exist before the database file can be created inside it.
  std::filesystem::create_directories(dir / "runtime");
  { std::ofstream(dir / "runtime" / "control.sqlite3"); }
  Connection db(dir / "runtime" / "control.sqlite3");
  db.exec("CREATE TABLE users (name TEXT PRIMARY KEY, password TEXT NOT NULL)");
  // The table holds the password's hash, bound as a parameter; the benchmarks log in with the
  // plain text of the same constant.
  Statement(db, "INSERT INTO users VALUES ('admin', ?)").bind(1, create_password_hash(kPassword)).run();

  Json symbols = Json::object();
  Json rows = Json::object();
  Json states = Json::object();
  // The real system time, taken once, so `updated_at`, `started_at`, `account_updated_at` and
  // `heartbeat` agree and are only as old as the setup.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < kContracts; ++i) {
    Json cfg = default_symbol_config();
    cfg["entrading"] = true;
    cfg["rollover_on_tp"] = true;
    symbols[contract(i)] = cfg;
    // The row describes a long position with two layers, matching the two entries in `layer_sizes`
    // and the saved state below. It embeds the whole configuration again as `active_config`, which
    // adds to the telemetry document for each of the 50 contracts.
    Json row = Json{{"last_price", 2000.5},   {"in_position", true},      {"trade_mode", "long"},
                    {"position_side", "long"}, {"layers", 2},             {"sleep_until", 0},
                    {"pending_exit", ""},      {"manual_adjustments", Json::array()},
                    {"manual_reduction_guard", false}, {"layer_sizes", Json::array({1, 3})},
                    {"external_inventory", nullptr}, {"parked_cycles", Json::array()},
                    {"execution_guard", nullptr}, {"rollover_on_tp", true}, {"risk_locked", false},
                    {"entrading", true},      {"active_revision", std::string(64, 'a')},
                    {"disabled_since", nullptr}, {"ai_entry_reason", ""}, {"pending_config", false},
                    {"active_config", cfg},   {"confirmed_leverage", 10}, {"startup_blocked", false},
                    {"error", ""},            {"updated_at", now}};
    rows[contract(i)] = row;
    // `layer_idx` counts from zero: 1 is the second layer, hence two sizes, two fill prices and
    // two highs. Keep these lists the same length when changing the layer count.
    states[contract(i)] = Json{{"layer_sizes", Json::array({1, 3})}, {"active_config", cfg},
                               {"position_side", "long"}, {"in_position", true}, {"layer_idx", 1},
                               {"fill_prices", Json::array({2010.0, 2003.4})},
                               {"layer_highs", Json::array({2010.0, 2003.4})}};
  }
  atomic_json(dir / "orvo.json", Json{{"symbol_delay", 0.5}, {"symbols", symbols}});
  Json telemetry = Json{{"mode", "demo"}, {"version", "bench"}, {"engine_id", std::string(24, 'b')},
                        {"pid", 1},       {"capabilities", Json::array({"cooperative_stop_v1"})},
                        {"started_at", now}, {"phase", "running"}, {"symbols", rows},
                        {"account", nullptr}, {"positions", Json::array()}, {"account_updated_at", now},
                        {"account_error", ""}, {"error", ""}, {"heartbeat", now}};
  atomic_json(dir / "runtime" / "telemetry.json", telemetry);
  atomic_json(dir / "orvo_state_demo.json", Json{{"symbol_states", states}});
  // Credentials go under "demo", the same mode that the telemetry names and the state file carries
  // in its name.
  save_credentials(dir, "demo",
                   Json{{"revision", "initial"}, {"api_key", "bench-key"}, {"secret_key", "bench-secret"},
                        {"passphrase", "bench-pass"}});
  return dir;
}

void BM_DashboardLoopback(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);  // no access-log lines while measuring
  const std::filesystem::path dir = make_account();
  auto app = create_app(dir, ConsoleKind::kAdmin);
  // Attached before the server starts, so no request is answered without it.
  app->account_monitor = std::make_shared<monitor::SnapshotReader>();
  HttpServer server(*app);
  // Port 0 lets the system choose a free port. Binding comes before the serving thread starts, so
  // the number is known when the clients are created.
  const int port = server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.run(); });
  // Logging in through the in-process client keeps the password check out of the latencies; all
  // eight clients then send the same session cookie.
  InProcessClient login(*app);
  login.login("admin", kPassword);
  const std::string cookie = "orvo_session=" + login.cookie("orvo_session");

  std::vector<double> latencies;
  bool failed = false;
  for (auto _ : state) {
    // Each client thread appends only to its own list, so no lock is needed. The outer vector gets
    // its full size here and never grows while the threads hold references into it.
    std::vector<std::vector<double>> per_client(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // `c` is captured by value because the loop changes it while earlier threads are already
      // running.
      clients.emplace_back([&, c] {
        // One client per thread, created outside the timed span. The connection itself is opened
        // by the first request, so that sample includes connecting.
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        httplib::Headers headers = {{"Cookie", cookie}};
        for (int i = 0; i < kRequestsPerClient; ++i) {
          auto begin = std::chrono::steady_clock::now();
          auto result = client.Get("/api/dashboard", headers);
          auto end = std::chrono::steady_clock::now();
          // An empty result means no HTTP answer arrived, so it is tested before the status is
          // read. A failing client stops here while the others finish their requests.
          if (!result || result->status != 200) {
            failed = true;
            return;
          }
          per_client[c].push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
      });
    }
    // All clients must be joined before their lists are merged.
    for (auto& client : clients) client.join();
    for (auto& list : per_client) latencies.insert(latencies.end(), list.begin(), list.end());
  }
  // The stop lets `run` return so that the join can finish. Only then is the app released and its
  // directory deleted, since the serving thread works with both.
  server.stop();
  serving.join();
  app.reset();
  std::filesystem::remove_all(dir);
  // Checked after the cleanup, so a failed run leaves no directory behind. The empty case must not
  // go on: `size() - 1` would wrap around and `back()` would have no element.
  if (failed || latencies.empty()) {
    state.SkipWithError("dashboard request failed");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  // Picks the sample at index q * n, cut to a whole number and capped at the last one; the list
  // must be sorted. With 6000 samples, p50 is index 3000 and p99 is index 5940, leaving 59 samples
  // above it.
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p90_ms"] = at(0.90);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
  state.counters["requests"] = static_cast<double>(latencies.size());
  state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
}
// The request pipeline alone, one client, no socket: the CPU cost of one answer.
void BM_DashboardInProcess(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const std::filesystem::path dir = make_account();
  auto app = create_app(dir, ConsoleKind::kAdmin);
  app->account_monitor = std::make_shared<monitor::SnapshotReader>();
  InProcessClient client(*app);
  client.login("admin", kPassword);
  size_t bytes = 0;
  for (auto _ : state) {
    Response response = client.get("/api/dashboard");
    if (response.status != 200) {
      state.SkipWithError("dashboard request failed");
      break;
    }
    // Keeps the size of the last good answer, to be read next to the time it took.
    bytes = response.body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  app.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DashboardInProcess)->Unit(benchmark::kMillisecond);

// Three fixed iterations give 6000 samples when nothing fails. Real time is used because the
// requests run on other threads while the benchmark's own thread mostly waits in join, so its CPU
// time would say little.
BENCHMARK(BM_DashboardLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace harbrook::console
