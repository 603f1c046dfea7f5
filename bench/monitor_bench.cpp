// Account monitor: what a details request costs, and what one collection asks
// of the exchange.
//
//   build/monitor_bench --benchmark_filter=Details
//   build/monitor_bench --benchmark_filter=Collection
//
// BM_DetailsLoopback   GET /api/details over loopback (8-thread server, one
//                      keep-alive client) on a stored snapshot holding 1,000
//                      bills in the period, every other section filled, and 90
//                      days of five-minute history samples. The exchange is
//                      never asked (the monitor's clients refuse to be built).
// BM_DetailsInProcess  the same request without the socket.
// BM_DetailsCold       the first answer after the stored files changed.
// BM_FullCollection    one collection of a busy account against the loopback
//                      simulator (90 days of history, more bills than ten pages
//                      hold). Pauses are counted, not slept; the counters give
//                      the calls per operation and, on the timeline the 0.45 s
//                      pauses impose (exchange answers taken as instant), the
//                      most calls of one operation inside any 2-second window,
//                      to hold against the exchange's published limits.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bench_support.h"
#include "console/app.h"
#include "console/console_app.h"
#include "console/http/http_server.h"
#include "console/http/in_process_client.h"
#include "console/store/sqlite_db.h"
#include "core/documents.h"
#include "core/password_hash.h"
#include "exchange/credential_store.h"
#include "exchange/okx_client.h"
#include "exchange/regions.h"
#include "monitor/history.h"
#include "monitor/monitor.h"
#include "monitor/sections.h"
#include "monitor/store.h"
#include "simulator/simulator.h"

namespace harbrook {
namespace {

constexpr const char* kPassword = "bench password 1";

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::filesystem::path scratch_dir() {
  std::random_device entropy;
  std::filesystem::path dir =
      bench::bench_base() / ("harbrook-monitor-bench-" + std::to_string(entropy()) + std::to_string(entropy()));
  std::filesystem::create_directories(dir / "runtime");
  return dir;
}

void save_demo_credentials(const std::filesystem::path& root) {
  save_credentials(root, "demo",
                   Json{{"revision", "initial"},
                        {"api_key", okxsim::kDemoApiKey},
                        {"secret_key", okxsim::kDemoSecretKey},
                        {"passphrase", okxsim::kDemoPassphrase}});
}

// A stored snapshot as a busy account leaves it: 1,000 bills inside the last
// 30 days, 40 positions, 60 orders, 40 conditional orders, 400 fills, 200
// closed positions, 20 withdrawals, and 90 days of five-minute samples.
void plant_snapshot(const std::filesystem::path& root, double now) {
  const std::filesystem::path location =
      monitor::monitor_location(root, "demo", monitor::fingerprint(monitor::monitor_credentials(root, "demo")));
  monitor::create_location(location);
  const int64_t now_ms = static_cast<int64_t>(now * 1000);
  auto rows = [&](int count, const std::function<Json(int)>& make) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) out.push_back(make(i));
    return out;
  };
  auto section = [&](Json section_rows, bool windowed) {
    return Json{{"rows", std::move(section_rows)}, {"attempted_at", now - 10}, {"updated_at", now - 9},
                {"error", nullptr}, {"incomplete", false},
                {"window_start", windowed ? Json(now_ms - 7776000000LL) : Json()}};
  };
  Json sections = Json::object();
  Json assets = rows(5, [](int i) {
    return Json{{"ccy", "C" + std::to_string(i)}, {"eq", "100"}, {"eqUsd", "100"}, {"cashBal", "100"},
                {"availBal", "100"}, {"availEq", "100"}, {"frozenBal", "0"}, {"upl", "0"}};
  });
  Json balance{{"totalEq", "104523.12"}, {"adjEq", "104523.12"}, {"imr", "2201.5"}, {"mmr", "220.1"},
               {"mgnRatio", "474.9"}, {"uTime", std::to_string(now_ms)}, {"details", assets}};
  sections["balance"] = section(Json::array({balance}), false);
  sections["positions"] = section(rows(40, [&](int i) {
                                    return Json{{"instId", "BTC-USDT-SWAP"}, {"instType", "SWAP"},
                                                {"posId", std::to_string(1000 + i)}, {"posSide", i % 2 ? "long" : "short"},
                                                {"pos", "3"}, {"ccy", "USDT"}, {"avgPx", "60000"}, {"markPx", "60100"},
                                                {"notionalUsd", "1803"}, {"upl", "3"}, {"cTime", std::to_string(now_ms)}};
                                  }),
                                  false);
  sections["orders"] = section(rows(60, [&](int i) {
                                 return Json{{"instId", "ETH-USDT-SWAP"}, {"ordId", std::to_string(5000 + i)},
                                             {"side", "buy"}, {"posSide", "long"}, {"ordType", "limit"},
                                             {"state", "live"}, {"sz", "1"}, {"px", "2900"}};
                               }),
                               false);
  sections["algos"] = section(rows(40, [&](int i) {
                                return Json{{"instId", "ETH-USDT-SWAP"}, {"algoId", std::to_string(9000 + i)},
                                            {"ordType", "conditional"}, {"state", "live"}, {"tpTriggerPx", "3300"}};
                              }),
                              false);
  sections["funding"] = section(rows(3, [](int i) { return Json{{"ccy", "C" + std::to_string(i)}, {"bal", "1"}}; }),
                                false);
  sections["bills"] = section(rows(1000, [&](int i) {
                                const int64_t ts = now_ms - static_cast<int64_t>(i) * 2500000;  // 29 days
                                return Json{{"billId", std::to_string(ts * 100)}, {"instId", "BTC-USDT-SWAP"},
                                            {"instType", "SWAP"}, {"ccy", "USDT"}, {"type", i % 7 ? "2" : "8"},
                                            {"subType", "5"}, {"pnl", "1.25"}, {"fee", "-0.0301"},
                                            {"balChg", "1.2199"}, {"bal", "100000.5"}, {"sz", "2"},
                                            {"px", "60010.1"}, {"ordId", std::to_string(ts)},
                                            {"ts", std::to_string(ts)}, {"from", ""}, {"to", ""}};
                              }),
                              true);
  for (const char* name : {"fills", "fills_futures"}) {
    sections[name] = section(rows(200, [&](int i) {
                               const int64_t ts = now_ms - static_cast<int64_t>(i) * 10000000;
                               return Json{{"instId", "BTC-USDT-SWAP"}, {"billId", std::to_string(ts * 100)},
                                           {"side", "sell"}, {"fillSz", "2"}, {"fillPx", "60010.1"},
                                           {"fee", "-0.06"}, {"ts", std::to_string(ts)}};
                             }),
                             true);
  }
  for (const char* name : {"closed", "closed_futures"}) {
    sections[name] = section(rows(100, [&](int i) {
                               const int64_t ts = now_ms - static_cast<int64_t>(i) * 20000000;
                               return Json{{"instId", "BTC-USDT-SWAP"}, {"posId", std::to_string(i)},
                                           {"realizedPnl", "3.1"}, {"uTime", std::to_string(ts)}};
                             }),
                             true);
  }
  sections["withdrawals"] = section(rows(20, [&](int i) {
                                      return Json{{"wdId", std::to_string(i)}, {"ccy", "USDT"}, {"amt", "100"},
                                                  {"ts", std::to_string(now_ms - i * 86400000LL)}};
                                    }),
                                    true);
  monitor::write_snapshot(location, Json{{"sections", sections}});

  // Ninety days of five-minute samples, written in one transaction (a
  // collection adds one at a time; only the table's size matters here).
  const std::filesystem::path history = monitor::history_database(location);
  { std::ofstream(history.string()); }
  console::Connection db(history);
  db.exec("CREATE TABLE samples(at INTEGER PRIMARY KEY,equity REAL,long_value REAL,short_value REAL); BEGIN");
  const int64_t newest = static_cast<int64_t>(now) / 300 * 300;
  for (int i = 0; i < 90 * 288; ++i) {
    console::Statement(db, "INSERT INTO samples VALUES (?, ?, ?, ?)")
        .bind(1, newest - static_cast<int64_t>(i) * 300)
        .bind(2, 100000.0 + std::sin(i / 50.0) * 900)
        .bind(3, 1500.0 + (i % 24) * 40)
        .bind(4, 1200.0 + (i % 19) * 55)
        .run();
  }
  db.exec("COMMIT");
}

// A console over a data directory with the planted snapshot, serving on a
// loopback port, with one signed-in session.
struct DetailsConsole {
  std::filesystem::path dir;
  std::shared_ptr<console::App> app;
  std::unique_ptr<console::HttpServer> server;
  std::thread thread;
  int port = 0;
  std::string cookie;

  DetailsConsole() {
    dir = scratch_dir();
    { std::ofstream((dir / "runtime" / "control.sqlite3").string()); }
    {
      console::Connection db(dir / "runtime" / "control.sqlite3");
      db.exec("CREATE TABLE users (name TEXT PRIMARY KEY, password TEXT NOT NULL)");
      console::Statement(db, "INSERT INTO users VALUES ('admin', ?)").bind(1, create_password_hash(kPassword)).run();
    }
    save_demo_credentials(dir);
    plant_snapshot(dir, wall_now());
    console::AppOptions options;
    options.monitor.clock_thread = false;
    options.monitor.clients = [](const monitor::MonitorCredentials&, const std::string&) -> monitor::ExchangeClients {
      throw std::runtime_error("no exchange in this benchmark");
    };
    app = console::create_app(dir, console::ConsoleKind::kAdmin, options);
    server = std::make_unique<console::HttpServer>(*app);
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
    console::InProcessClient client(*app);
    client.login("admin", kPassword);
    cookie = client.cookie("orvo_session");
  }
  ~DetailsConsole() {
    server->stop();
    thread.join();
    app->account_monitor->wait_until_idle();
    app.reset();
    std::filesystem::remove_all(dir);
  }
};

DetailsConsole& details_console() {
  static DetailsConsole console;
  return console;
}

constexpr const char* kDetailsTarget = "/api/details?mode=demo&days=30";

void BM_DetailsInProcess(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  DetailsConsole& console = details_console();
  console::InProcessClient client(*console.app);
  client.set_cookie("orvo_session", console.cookie);
  size_t bytes = 0;
  for (auto _ : state) {
    console::Response response = client.get(kDetailsTarget);
    if (response.status != 200) {
      state.SkipWithError("details request failed");
      break;
    }
    bytes = response.body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_DetailsLoopback(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  DetailsConsole& console = details_console();
  httplib::Client client("127.0.0.1", console.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers = {{"Cookie", "orvo_session=" + console.cookie}};
  Json first;
  for (auto _ : state) {
    auto result = client.Get(kDetailsTarget, headers);
    if (!result || result->status != 200) {
      state.SkipWithError("details request failed");
      break;
    }
    if (first.is_null()) first = parse_json(result->body);
  }
  state.counters["bills"] = static_cast<double>(first["sections"]["bills"]["rows"].size());
  state.counters["curve_points"] = static_cast<double>(first["curve"].size());
  client.stop();
}
// The first answer after a collection replaced the snapshot: a reader with
// nothing cached parses the file, cuts the period, sums the daily results
// and queries the curve.
void BM_DetailsCold(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  DetailsConsole& console = details_console();
  const Json extra{{"account_id", "default"}, {"mode", "demo"}, {"days", 30}};
  for (auto _ : state) {
    monitor::SnapshotReader reader;
    if (!reader.details_text(console.dir, "demo", 30, extra).configured) {
      state.SkipWithError("not configured");
      break;
    }
  }
}
BENCHMARK(BM_DetailsInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailsCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailsLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The published limits per operation: requests per window of seconds.
struct RateLimit {
  int requests;
  double seconds;
};
const std::map<std::string, RateLimit> kPublishedLimits = {
    {"trading_balance", {10, 2}},  {"positions", {10, 2}},         {"pending_orders", {60, 2}},
    {"pending_algo_orders", {20, 2}}, {"funding_balances", {6, 1}}, {"bills_archive", {5, 2}},
    {"fills_history", {10, 2}},    {"positions_history", {10, 2}}, {"withdrawal_history", {6, 1}},
};

void BM_FullCollection(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  for (auto _ : state) {
    state.PauseTiming();
    okxsim::Simulator sim;
    // Pauses run on virtual time (below), so the requests come faster than
    // OKX allows in real time: the limits are lifted, and the pacing is
    // checked against them on the virtual stamps instead.
    sim.lift_rate_limits();
    sim.start();
    okxsim::HistorySeed seed;
    seed.days = 90;
    seed.swap_trips_per_day = 6;
    seed.futures_trips_per_day = 2;
    seed.withdrawals = 150;
    sim.seed_history(okxsim::kDemoAccount, seed);
    for (int i = 0; i < 120; ++i) {
      sim.manual_order(okxsim::kDemoAccount, Json{{"instId", okxsim::kSeedSwap}, {"side", "buy"},
                                                  {"posSide", "long"}, {"ordType", "limit"},
                                                  {"px", std::to_string(40000 + i)}, {"sz", "1"}});
    }
    std::filesystem::path dir = scratch_dir();
    save_demo_credentials(dir);

    // Virtual time: each pause moves it on; each request is stamped with it.
    std::mutex mutex;
    double virtual_now = 0;
    std::map<std::string, std::vector<double>> stamps;
    sim.set_request_hook([&](const std::string& operation, bool after) {
      if (!after) {
        std::lock_guard<std::mutex> lock(mutex);
        stamps[operation].push_back(virtual_now);
      }
      return true;
    });
    monitor::MonitorOptions options;
    options.clock_thread = false;
    options.pause = [&](double seconds) {
      std::lock_guard<std::mutex> lock(mutex);
      virtual_now += seconds;
    };
    options.clients = [&](const monitor::MonitorCredentials& credentials, const std::string& mode) {
      ClientOptions client;
      client.api_key = credentials.values.api_key;
      client.secret_key = credentials.values.secret_key;
      client.passphrase = credentials.values.passphrase;
      client.flag = simulated_flag(mode);
      client.base_url = sim.base_url();
      client.rate_limits = ClientOptions::RateLimits::kLifted;
      monitor::ExchangeClients clients;
      clients.account = make_exchange_client(client);
      clients.trade = make_exchange_client(client);
      clients.funding = make_exchange_client(client);
      return clients;
    };
    monitor::Monitor monitor(options);
    state.ResumeTiming();
    monitor.schedule(dir, "demo");
    monitor.wait_until_idle();
    state.PauseTiming();

    int total = 0;
    for (const auto& [operation, times] : stamps) {
      total += static_cast<int>(times.size());
      state.counters["calls_" + operation] = static_cast<double>(times.size());
      const RateLimit limit = kPublishedLimits.at(operation);
      size_t most = 0;
      for (size_t i = 0; i < times.size(); ++i) {
        size_t j = i;
        while (j < times.size() && times[j] < times[i] + limit.seconds) ++j;
        most = std::max(most, j - i);
      }
      state.counters["window_" + operation] = static_cast<double>(most);
      state.counters["limit_" + operation] = limit.requests;
      if (static_cast<int>(most) > limit.requests) state.SkipWithError(("over the limit: " + operation).c_str());
    }
    state.counters["calls_total"] = total;
    state.counters["paced_seconds"] = virtual_now;
    const Json bills = read_json(monitor::monitor_location(dir, "demo",
                                                           monitor::fingerprint(monitor::monitor_credentials(dir, "demo"))) /
                                 "snapshot.json")["sections"]["bills"];
    state.counters["bills_stored"] = static_cast<double>(bills["rows"].size());
    state.counters["bills_incomplete"] = bills["incomplete"].get<bool>() ? 1 : 0;
    sim.set_request_hook(nullptr);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullCollection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace harbrook
