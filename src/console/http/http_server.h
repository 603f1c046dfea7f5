#pragma once
// The socket side of the console: Boost.Beast over one I/O thread that reads
// and writes every connection without blocking, and 8 request threads that run
// the console's handlers on whole requests. A client that sends slowly or not
// at all costs a socket and a timer, never a request thread:
// - a connection has `idle` from being opened or answered to begin a request,
//   then `request` to deliver the whole of it (head and body), and `write` to
//   take its answer; past any of these it is closed;
// - at most `max_connections` are open at once; a further client still gets
//   in, and the open connection that has waited longest without delivering a
//   request is closed for it (never one whose request is being answered).
// Bodies above the largest route limit are refused with 413 before they are
// read; the transport's own refusals (413, 431, malformed requests) get the
// security headers and the form-login redirect like every other answer.
// Access-log lines are written with their query strings redacted.
//
// The listening socket is bound without SO_REUSEPORT, so a second console on a
// port that is in use fails to bind instead of sharing the port's connections.
//
// serve() (app.h) binds and blocks; tests use HttpServer to listen on an
// ephemeral port and stop again.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

namespace harbrook::console {

class App;

inline constexpr int kRequestThreads = 8;

struct ServerLimits {
  int request_threads = kRequestThreads;
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds request{10000};
  std::chrono::milliseconds write{10000};
  size_t max_connections = 512;
};

class HttpServer {
 public:
  explicit HttpServer(App& app, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Port 0 binds an ephemeral port. Returns the bound port, or -1 with the
  // reason in bind_error(). The host joins the console's allowed host names.
  int bind(const std::string& host, int port);
  std::error_code bind_error() const;
  // Blocks until stop(). REQUIRES: bind() succeeded.
  bool run();
  // Safe from any thread, also before run().
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The message a console prints when it cannot listen on host:port.
std::string listen_failure_message(const std::string& host, int port, std::error_code error);

}  // namespace harbrook::console
