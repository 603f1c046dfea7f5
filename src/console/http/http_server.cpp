#include "console/http/http_server.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>

#include "console/http/access_log.h"
#include "console/app.h"
#include "console/console_app.h"

namespace harbrook::console {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Request line, headers and cookies together.
constexpr std::uint32_t kHeaderLimit = 32 * 1024;
// How long a refused client may go on sending what is no longer read.
constexpr std::chrono::seconds kLingerLimit{2};
constexpr size_t kReadChunk = 4096;

using BeastRequest = http::request<http::string_body>;

// Programs the console starts never inherit its sockets.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::string transport_message(int status) {
  switch (status) {
    case 413: return "请求内容过大";
    case 431: return "请求头过大";
    default: return "请求无效";
  }
}

Request to_request(const BeastRequest& in, const std::string& remote_addr) {
  Request request;
  request.method = std::string(in.method_string());
  const std::string target(in.target());
  const auto question = target.find('?');
  request.path = url_decode(std::string_view(target).substr(0, question), false);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  for (const auto& field : in) {
    const std::string name(field.name_string());
    const std::string value(field.value());
    // Repeated headers fold into one comma-separated value, as HTTP allows.
    auto [it, inserted] = request.headers.emplace(name, value);
    if (!inserted) it->second += (equals_ignore_case(name, "Cookie") ? "; " : ", ") + value;
  }
  request.body = in.body();
  request.remote_addr = remote_addr;
  return request;
}

std::string access_line(const std::string& remote, const BeastRequest& req, int status) {
  char when[64];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &local);
  return remote + " - - [" + when + "] \"" + std::string(req.method_string()) + " " + std::string(req.target()) +
         " HTTP/" + std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10) + "\" " +
         std::to_string(status) + " -";
}

}  // namespace

// A connection that may be closed to make room: one that is waiting for or
// reading a request (not one whose request a handler is answering).
class Evictable {
 public:
  virtual ~Evictable() = default;
  virtual void evict() = 0;
};

struct HttpServer::State {
  State(App& app, ServerLimits limits)
      : app(app), limits(limits), handlers(static_cast<size_t>(limits.request_threads)) {}

  App& app;
  const ServerLimits limits;
  std::atomic<size_t> open{0};
  std::error_code bind_error;
  // Connections waiting for or reading a request, longest waiting first.
  std::mutex reading_mutex;
  std::list<std::weak_ptr<Evictable>> reading;  // guarded by reading_mutex
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::thread_pool handlers;

  void accept();
  // At the connection limit a new client still gets in: the connection that
  // has waited longest without delivering a request makes room.
  void evict_longest_waiting();
};

namespace {

// One client connection. Everything but the handler runs on the I/O thread;
// the handler runs on a request thread and posts its answer back.
class Session : public Evictable, public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::State& state, tcp::socket socket) : state_(state), stream_(std::move(socket)) {
    ++state_.open;
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    keep_from_children(stream_.socket().native_handle());
  }
  ~Session() override {
    delist();
    --state_.open;
  }

  // On the I/O thread.
  void evict() override {
    delist();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Waits up to `idle` for the first byte of the next request.
  void await_request() {
    enlist();
    if (buffer_.size() > 0) return read_head();  // pipelined, already here
    stream_.expires_after(state_.limits.idle);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t bytes) {
                              if (ec) return;  // idle too long or gone: the socket closes with us
                              self->buffer_.commit(bytes);
                              self->read_head();
                            });
  }

 private:
  // From the first byte the whole request, head and body, has one deadline.
  void read_head() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(state_.app.router().max_body_limit());
    stream_.expires_after(state_.limits.request);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->failed(ec);
      const auto& head = self->parser_->get();
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        auto reply = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
        http::async_write(self->stream_, *reply, [self, reply](beast::error_code ec, size_t) {
          if (ec) return;
          self->read_body();
        });
        return;
      }
      self->read_body();
    });
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->failed(ec);
      self->dispatch();
    });
  }

  void enlist() {
    std::lock_guard lock(state_.reading_mutex);
    if (!slot_) slot_ = state_.reading.insert(state_.reading.end(), weak_from_this());
  }

  void delist() {
    std::lock_guard lock(state_.reading_mutex);
    if (slot_) state_.reading.erase(*slot_);
    slot_.reset();
  }

  void dispatch() {
    delist();
    net::post(state_.handlers, [self = shared_from_this()] {
      const BeastRequest& req = self->parser_->get();
      Response answer;
      try {
        answer = self->state_.app.handle(to_request(req, self->remote_));
      } catch (const std::exception& e) {
        spdlog::error("request failed: {}", e.what());
        answer = error_answer(kServiceFailureMessage, 500);
      }
      net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->answer(std::move(answer), self->parser_->get().keep_alive());
      });
    });
  }

  void failed(beast::error_code ec) {
    const bool malformed = ec.category() == beast::error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!malformed) return;  // timed out, reset or closed: nobody to answer
    const int status = ec == http::error::body_limit ? 413 : ec == http::error::header_limit ? 431 : 400;
    Request request = parser_ && parser_->is_header_done() ? to_request(parser_->get(), remote_) : Request{};
    request.body.clear();
    Response refusal = is_form_login(request) ? form_login_failure(status, transport_message(status))
                                              : error_answer(transport_message(status), status);
    add_security_headers(request, refusal);
    answer(std::move(refusal), false);
  }

  void answer(Response answer, bool keep_alive) {
    if (parser_) spdlog::info("{}", redact_access_line(access_line(remote_, parser_->get(), answer.status)));
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers) out->insert(name, value);
    out->body() = std::move(answer.body);
    out->keep_alive(keep_alive);
    out->prepare_payload();
    stream_.expires_after(state_.limits.write);
    http::async_write(stream_, *out, [self = shared_from_this(), out, keep_alive](beast::error_code ec, size_t) {
      if (ec) return;
      self->parser_.reset();
      if (keep_alive) return self->await_request();
      self->close();
    });
  }

  // Stops sending and reads out what the client still sends, so that closing
  // does not reset the connection before the answer has been read.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerLimit);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->drain();
    });
  }

  HttpServer::State& state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  std::optional<std::list<std::weak_ptr<Evictable>>::iterator> slot_;  // guarded by state_.reading_mutex
};

}  // namespace

void HttpServer::State::evict_longest_waiting() {
  std::shared_ptr<Evictable> longest;
  {
    std::lock_guard lock(reading_mutex);
    for (const auto& entry : reading) {
      if ((longest = entry.lock())) break;
    }
  }
  if (longest) longest->evict();
}

void HttpServer::State::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (open.load() >= limits.max_connections) evict_longest_waiting();
      std::make_shared<Session>(*this, std::move(socket))->await_request();
    }
    accept();
  });
}

HttpServer::HttpServer(App& app, ServerLimits limits) : state_(std::make_unique<State>(app, limits)) {}

HttpServer::~HttpServer() {
  stop();
  state_->handlers.join();
}

int HttpServer::bind(const std::string& host, int port) {
  state_->app.allowed_hosts().add(host);
  beast::error_code ec;
  tcp::resolver resolver(state_->io);
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) {
    state_->bind_error = ec;
    return -1;
  }
  for (const auto& entry : endpoints) {
    tcp::acceptor& acceptor = state_->acceptor;
    beast::error_code attempt;
    acceptor.open(entry.endpoint().protocol(), attempt);
    // SO_REUSEADDR only lets a restarted console bind while old connections
    // linger in TIME_WAIT; it never lets two listeners share the port.
    if (!attempt) keep_from_children(acceptor.native_handle());
    if (!attempt) acceptor.set_option(net::socket_base::reuse_address(true), attempt);
    if (!attempt) acceptor.bind(entry.endpoint(), attempt);
    if (!attempt) acceptor.listen(net::socket_base::max_listen_connections, attempt);
    if (!attempt) {
      state_->bind_error = {};
      return acceptor.local_endpoint().port();
    }
    state_->bind_error = attempt;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return -1;
}

std::error_code HttpServer::bind_error() const { return state_->bind_error; }

bool HttpServer::run() {
  if (!state_->acceptor.is_open()) return false;
  state_->accept();
  state_->io.run();
  return true;
}

void HttpServer::stop() {
  net::post(state_->io, [state = state_.get()] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
  state_->io.stop();
}

std::string listen_failure_message(const std::string& host, int port, std::error_code error) {
  const std::string where = host + ":" + std::to_string(port);
  if (error == std::errc::address_in_use) {
    return "端口 " + std::to_string(port) + " 已被其他程序占用，控制台未启动（" + where +
           "）。请先关闭占用该端口的程序，或用 --port 指定其他端口。";
  }
  return "无法在 " + where + " 上监听，控制台未启动：" + error.message();
}

bool serve(App& app, const std::string& host, int port) {
  HttpServer server(app);
  if (server.bind(host, port) < 0) return false;
  return server.run();
}

}  // namespace harbrook::console
