// Console throughput: logins per second (bound by the scrypt verification),
// GET /api/session over loopback with concurrent keep-alive clients against the
// 8-thread server, and the time to answer a new client while 64 connections
// send nothing and 16 drip a request head one byte every 2 s, and a
// state-changing request's wait for the mutation lock while other clients
// send wrong passwords as fast as the server takes them.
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
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console/app.h"
#include "console/console_app.h"
#include "console/http/http_server.h"
#include "console/http/in_process_client.h"
#include "console/store/sqlite_db.h"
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
// Loopback sockets that hold a connection open: silent ones send nothing,
// dripping ones send one byte of a request head every 2 s.
class SlowClients {
 public:
  SlowClients(int port, int silent, int dripping) {
    for (int i = 0; i < silent + dripping; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ok_ = false;
      (i < silent ? silent_ : dripping_).push_back(fd);
    }
    dripper_ = std::thread([this] {
      const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      std::unique_lock lock(mutex_);
      for (size_t sent = 0; !stop_; ++sent) {
        const char byte = sent < head.size() ? head[sent] : 'a';
        for (int fd : dripping_) ::send(fd, &byte, 1, MSG_NOSIGNAL);
        wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; });
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    dripper_.join();
    for (int fd : silent_) ::close(fd);
    for (int fd : dripping_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<int> silent_, dripping_;
  bool ok_ = true;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread dripper_;
};

// Each iteration is a new client's first request: connect, GET /api/session,
// answer. The server's default deadlines close the dripping connections after
// 10 s; the benchmark's minimum time keeps every run inside that.
void BM_SessionUnderSlowClients(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  LoopbackConsole& console = shared_console();
  SlowClients load(console.port, 64, 16);
  if (!load.ok()) state.SkipWithError("could not open the slow connections");
  httplib::Headers headers = {{"Cookie", console.cookie}};
  double worst = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    httplib::Client client("127.0.0.1", console.port);
    client.set_read_timeout(10, 0);
    auto result = client.Get("/api/session", headers);
    if (!result || result->status != 200) {
      state.SkipWithError("session request failed");
      break;
    }
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  state.counters["worst_ms"] = worst;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionUnderSlowClients)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Each iteration: one state-changing request (a logout with a stale CSRF token:
// the guard takes the mutation lock before refusing it) while 6 threads send
// wrong passwords under ever new names, so that each costs a full scrypt.
void BM_MutationDuringFailedLogins(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  LoopbackConsole& console = shared_console();
  std::atomic<bool> stop{false};
  std::atomic<long> guesses{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 6; ++t) {
    guessers.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", console.port);
      for (long i = 0; !stop; ++i) {
        const std::string body = R"({"username":"guess-)" + std::to_string(t) + "-" + std::to_string(i) +
                                 R"(","password":"wrong password"})";
        if (client.Post("/api/login", body, "application/json")) ++guesses;
      }
    });
  }
  httplib::Client client("127.0.0.1", console.port);
  httplib::Headers headers = {{"Cookie", console.cookie}, {"X-CSRF-Token", "stale"}};
  double worst = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto result = client.Post("/api/logout", headers, "{}", "application/json");
    if (!result || result->status != 403) {
      state.SkipWithError("the refused logout did not answer 403");
      break;
    }
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  stop = true;
  for (auto& thread : guessers) thread.join();
  state.counters["worst_ms"] = worst;
  state.counters["failed_logins"] = static_cast<double>(guesses.load());
}
BENCHMARK(BM_MutationDuringFailedLogins)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK(BM_SessionInProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionLoopback)->Threads(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace harbrook::console
