#include "console/http_server.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <ctime>

#include "console/access_log.h"
#include "console/app.h"
#include "console/console_app.h"

namespace harbrook::console {
namespace {

Request to_request(const httplib::Request& in) {
  Request request;
  request.method = in.method;
  request.path = in.path;
  auto question = in.target.find('?');
  if (question != std::string::npos) request.query = in.target.substr(question + 1);
  for (const auto& [name, value] : in.headers) {
    // Repeated headers fold into one comma-separated value, as HTTP allows.
    auto [it, inserted] = request.headers.emplace(name, value);
    if (!inserted) it->second += (equals_ignore_case(name, "Cookie") ? "; " : ", ") + value;
  }
  request.body = in.body;
  request.remote_addr = in.remote_addr;
  return request;
}

void to_transport(const Response& answer, httplib::Response& out) {
  out.status = answer.status;
  out.headers.clear();
  for (const auto& [name, value] : answer.headers) out.headers.emplace(name, value);
  out.body = answer.body;
}

std::string transport_message(int status) {
  switch (status) {
    case 413: return "请求内容过大";
    case 414: return "请求地址过长";
    case 404: return "接口不存在";
    case 405: return "请求方法不被允许";
    default: return "请求无效";
  }
}

std::string access_line(const httplib::Request& req, const httplib::Response& res) {
  char when[64];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &local);
  return req.remote_addr + " - - [" + when + "] \"" + req.method + " " + req.target + " " + req.version + "\" " +
         std::to_string(res.status) + " -";
}

}  // namespace

HttpServer::HttpServer(App& app) : app_(app), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  server_->set_payload_max_length(app_.router().max_body_limit());
  // Small JSON answers: without this, Nagle's algorithm and delayed ACKs add tens
  // of milliseconds to every request on a keep-alive connection.
  server_->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    to_transport(app_.handle(to_request(req)), res);
  };
  // Every path of every method goes to the application's own router, so the
  // guard sees unknown paths too (the operator console refuses them).
  const char* kAnyPath = ".*";
  server_->Get(kAnyPath, handler);
  server_->Post(kAnyPath, handler);
  server_->Put(kAnyPath, handler);
  server_->Patch(kAnyPath, handler);
  server_->Delete(kAnyPath, handler);
  server_->Options(kAnyPath, handler);
  // Answers the transport produced itself (413 before reading a body, malformed
  // requests): same headers and form-login rule as the application's answers.
  server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Request request = to_request(req);
    Response answer = is_form_login(request) ? form_login_failure(res.status, transport_message(res.status))
                                             : error_answer(transport_message(res.status), res.status);
    add_security_headers(request, answer);
    to_transport(answer, res);
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    spdlog::info("{}", redact_access_line(access_line(req, res)));
  });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port) {
  app_.allowed_hosts().add(host);
  if (port == 0) return server_->bind_to_any_port(host);
  return server_->bind_to_port(host, port) ? port : -1;
}

bool HttpServer::run() { return server_->listen_after_bind(); }

void HttpServer::stop() {
  if (server_) server_->stop();
}

bool serve(App& app, const std::string& host, int port) {
  HttpServer server(app);
  if (server.bind(host, port) < 0) return false;
  return server.run();
}

}  // namespace harbrook::console
