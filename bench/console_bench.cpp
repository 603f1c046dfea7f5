// Console throughput: logins per second (bound by the scrypt verification) and
// GET /api/session over loopback with concurrent keep-alive clients against the
// 8-thread server.
//
//   build-x/console_bench --benchmark_filter=Session
//
// Each run builds a throw-away data directory under the system's temp folder.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <thread>

#include "console/app.h"
#include "console/console_app.h"
#include "console/http_server.h"
#include "console/in_process_client.h"
#include "console/sqlite_db.h"
#include "core/password_hash.h"

#include <spdlog/spdlog.h>

namespace harbrook::console {
namespace {

constexpr const char* kPassword = "bench password 1";

std::filesystem::path make_data_dir() {
  std::random_device entropy;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("harbrook-bench-" + std::to_string(entropy()) + std::to_string(entropy()));
  std::filesystem::create_directories(dir / "runtime");
  { std::ofstream(dir / "runtime" / "control.sqlite3"); }
  Connection db(dir / "runtime" / "control.sqlite3");
  db.exec("CREATE TABLE users (name TEXT PRIMARY KEY, password TEXT NOT NULL)");
  Statement(db, "INSERT INTO users VALUES ('admin', ?)").bind(1, create_password_hash(kPassword)).run();
  return dir;
}

void BM_Login(benchmark::State& state) {
  std::filesystem::path dir = make_data_dir();
  auto app = create_app(dir, ConsoleKind::kAdmin);
  for (auto _ : state) {
    InProcessClient client(*app);
    if (client.login("admin", kPassword).status != 200) state.SkipWithError("login failed");
  }
  state.SetItemsProcessed(state.iterations());
  app.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shared by the threads of one run: one server, one session cookie.
struct LoopbackConsole {
  std::filesystem::path dir;
  std::shared_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  int port = 0;
  std::string cookie;

  LoopbackConsole() {
    dir = make_data_dir();
    app = create_app(dir, ConsoleKind::kAdmin);
    server = std::make_unique<HttpServer>(*app);
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
    InProcessClient client(*app);
    client.login("admin", kPassword);
    cookie = "orvo_session=" + client.cookie("orvo_session");
  }
  ~LoopbackConsole() {
    server->stop();
    thread.join();
    app.reset();
    std::filesystem::remove_all(dir);
  }
};

// One server for every run and thread (thread-safe static initialisation);
// stopped and removed when the process ends.
LoopbackConsole& shared_console() {
  static LoopbackConsole console;
  return console;
}

// The request pipeline alone (guard, store lookups, answer) without a socket.
void BM_SessionInProcess(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  LoopbackConsole& console = shared_console();
  InProcessClient client(*console.app);
  client.set_cookie("orvo_session", console.cookie.substr(console.cookie.find('=') + 1));
  for (auto _ : state) {
    if (client.get("/api/session").status != 200) {
      state.SkipWithError("session request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SessionLoopback(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);  // no access-log lines while measuring
  LoopbackConsole* console = &shared_console();
  httplib::Client client("127.0.0.1", console->port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers = {{"Cookie", console->cookie}};
  for (auto _ : state) {
    auto result = client.Get("/api/session", headers);
    if (!result || result->status != 200) {
      state.SkipWithError("session request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.stop();
}
BENCHMARK(BM_SessionInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionLoopback)->Threads(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace harbrook::console
