#pragma once
// The socket side of the console: cpp-httplib with 8 request threads translating
// each request into the console's own Request and the answer back. Bodies above
// the largest route limit are refused by the transport with 413 before anything
// runs; the transport's own refusals get the security headers and the
// form-login redirect like every other answer. Access-log lines are written with
// their query strings redacted.
//
// serve() (app.h) binds and blocks; tests use HttpServer to listen on an
// ephemeral port and stop again.

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace harbrook::console {

class App;

inline constexpr int kRequestThreads = 8;

class HttpServer {
 public:
  explicit HttpServer(App& app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Port 0 binds an ephemeral port. Returns the bound port, or -1. The host
  // joins the console's allowed host names.
  int bind(const std::string& host, int port);
  // Blocks until stop(). REQUIRES: bind() succeeded.
  bool run();
  void stop();

 private:
  App& app_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace harbrook::console
