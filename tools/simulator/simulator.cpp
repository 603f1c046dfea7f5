// The HTTP face of the simulator and its typed control methods.

#include "simulator/simulator.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "simulator/exchange.h"

namespace okxsim {

struct Simulator::Server {
  httplib::Server http;
  std::thread thread;
  std::string host;
  int port = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mutex
  std::atomic<bool> listen_ended{false};
};

Simulator::Simulator() : exchange_(std::make_unique<Exchange>()) {}

Simulator::~Simulator() { stop(); }

void Simulator::start(int port, const std::string& host) {
  if (server_) throw std::runtime_error("simulator already started");
  auto server = std::make_unique<Server>();
  Server* s = server.get();
  // Idle keep-alive connections each hold a pool thread; leave room for many clients.
  s->http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s->http.set_keep_alive_max_count(100000);
  s->http.set_keep_alive_timeout(2);
  s->http.set_tcp_nodelay(true);

  auto rest = [this, s](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    const auto question = req.target.find('?');
    if (question != std::string::npos) request.query = req.target.substr(question + 1);
    request.body = req.body;
    request.remote_addr = req.remote_addr;
    std::map<std::string, int> seen;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      request.headers[lower] = value;
      const bool guarded = lower == "content-type" || lower.rfind("ok-access-", 0) == 0;
      if (guarded && ++seen[lower] == 2) request.repeated_headers.push_back(lower);
    }
    for (const auto& [name, value] : req.params) request.params[name] = value;
    RequestHook hook;
    {
      std::lock_guard<std::mutex> lock(hook_mutex_);
      hook = hook_;
    }
    const std::string operation = hook ? operation_of(request.method, request.path) : std::string();
    if (hook && !hook(operation, false)) {
      res.status = 503;
      return;
    }
    Answer answer = exchange_->handle(request);
    if (hook) hook(operation, true);
    if (answer.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->wake.wait_for(lock, answer.delay, [s] { return s->stopping; });
    }
    res.status = answer.status;
    res.set_content(answer.raw.empty() ? answer.body.dump() : answer.raw, "application/json");
  };
  s->http.Get(R"(/api/v5/.*)", rest);
  s->http.Post(R"(/api/v5/.*)", rest);

  auto control_route = [this](const httplib::Request& req, httplib::Response& res) {
    Json reply;
    try {
      Json args = req.body.empty() ? Json::object() : Json::parse(req.body);
      reply = Json{{"ok", true}, {"result", control(req.matches[1], args)}};
    } catch (const std::exception& error) {
      reply = Json{{"ok", false}, {"error", error.what()}};
      res.status = 400;
    }
    res.set_content(reply.dump(), "application/json");
  };
  s->http.Post(R"(/__control/([a-z_]+))", control_route);
  s->http.Get(R"(/__control/([a-z_]+))", control_route);

  s->host = host;
  s->port = port == 0 ? s->http.bind_to_any_port(host) : (s->http.bind_to_port(host, port) ? port : -1);
  if (s->port <= 0) throw std::runtime_error("simulator cannot listen on " + host + ":" + std::to_string(port));
  s->thread = std::thread([s] {
    s->http.listen_after_bind();
    s->listen_ended = true;
  });
  // stop() only takes effect once the accept loop runs; wait for it so that a
  // quick start/stop pair cannot leave the loop running forever.
  while (!s->http.is_running() && !s->listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_ = std::move(server);
}

void Simulator::stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(server_->mutex);
    server_->stopping = true;
  }
  server_->wake.notify_all();
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
  server_.reset();
}

void Simulator::wait() {
  if (!server_) return;
  std::unique_lock<std::mutex> lock(server_->mutex);
  server_->wake.wait(lock, [this] { return server_->stopping; });
}

int Simulator::port() const { return server_ ? server_->port : 0; }

std::string Simulator::base_url() const { return "http://" + (server_ ? server_->host : std::string("127.0.0.1")) + ":" + std::to_string(port()); }

void Simulator::add_account(const AccountProfile& profile) { exchange_->add_account(profile); }
void Simulator::add_api_key(const std::string& account, const ApiKey& key) { exchange_->add_api_key(account, key); }
void Simulator::set_pos_mode(const std::string& account, const std::string& mode) { exchange_->set_pos_mode(account, mode); }
void Simulator::set_cash(const std::string& account, const std::string& ccy, double amount) {
  exchange_->set_cash(account, ccy, amount);
}
void Simulator::set_funding_balance(const std::string& account, const std::string& ccy, double amount) {
  exchange_->set_funding_balance(account, ccy, amount);
}
void Simulator::set_leverage(const std::string& account, const std::string& inst_id, double lever) {
  exchange_->set_leverage(account, inst_id, lever);
}
double Simulator::leverage(const std::string& account, const std::string& inst_id) {
  return exchange_->leverage(account, inst_id);
}
void Simulator::set_price(const std::string& inst_id, double price) { exchange_->set_price(inst_id, price); }
double Simulator::price(const std::string& inst_id) { return exchange_->price(inst_id); }
void Simulator::set_price_path(const std::string& inst_id, const std::vector<double>& path,
                               const std::string& step_bar) {
  exchange_->set_price_path(inst_id, path, step_bar);
}
int Simulator::path_remaining(const std::string& inst_id) { return exchange_->path_remaining(inst_id); }
bool Simulator::step_price(const std::string& inst_id) { return exchange_->step_price(inst_id); }
void Simulator::set_auto_fill(bool on) { exchange_->set_auto_fill(on); }
void Simulator::set_instrument(const Json& row) { exchange_->set_instrument(row); }
void Simulator::remove_instrument(const std::string& inst_id) { exchange_->remove_instrument(inst_id); }
Json Simulator::instrument(const std::string& inst_id) { return exchange_->instrument(inst_id); }
Json Simulator::manual_order(const std::string& account, const Json& params) {
  return exchange_->manual_order(account, params);
}
void Simulator::fill_order(const std::string& account, const std::string& ord_id, std::optional<double> size,
                           std::optional<double> price) {
  exchange_->fill_order(account, ord_id, size, price);
}
void Simulator::cancel_order(const std::string& account, const std::string& ord_id) {
  exchange_->cancel_order(account, ord_id);
}
void Simulator::set_position(const std::string& account, const std::string& inst_id, const std::string& pos_side,
                             double pos, double avg_px) {
  exchange_->set_position(account, inst_id, pos_side, pos, avg_px);
}
std::string Simulator::add_algo_order(const std::string& account, const Json& fields) {
  return exchange_->add_algo_order(account, fields);
}
void Simulator::set_algo_state(const std::string& account, const std::string& algo_id, const std::string& state) {
  exchange_->set_algo_state(account, algo_id, state);
}
std::string Simulator::trigger_algo(const std::string& account, const std::string& algo_id) {
  return exchange_->trigger_algo(account, algo_id);
}
void Simulator::add_withdrawal(const std::string& account, const Json& fields) { exchange_->add_withdrawal(account, fields); }
std::string Simulator::add_bill(const std::string& account, const Json& fields) {
  return exchange_->add_bill(account, fields);
}
std::string Simulator::add_fill(const std::string& account, const Json& fields) {
  return exchange_->add_fill(account, fields);
}
void Simulator::add_closed_position(const std::string& account, const Json& fields) {
  exchange_->add_closed_position(account, fields);
}
void Simulator::seed_history(const std::string& account, const HistorySeed& seed) {
  exchange_->seed_history(account, seed);
}
Json Simulator::order(const std::string& account, const std::string& ord_id) { return exchange_->order(account, ord_id); }
Json Simulator::orders(const std::string& account) { return exchange_->orders(account); }
Json Simulator::positions(const std::string& account) { return exchange_->positions(account); }
Json Simulator::fills(const std::string& account) { return exchange_->fills(account); }
void Simulator::inject_fault(const std::string& operation, const Fault& fault) { exchange_->inject_fault(operation, fault); }
void Simulator::clear_faults() { exchange_->clear_faults(); }
void Simulator::set_clock_offset(std::chrono::milliseconds offset) { exchange_->set_clock_offset(offset); }
std::vector<RecordedRequest> Simulator::requests() { return exchange_->requests(""); }
std::vector<RecordedRequest> Simulator::requests(const std::string& operation) { return exchange_->requests(operation); }
int Simulator::call_count(const std::string& operation) { return exchange_->call_count(operation); }
void Simulator::clear_requests() { exchange_->clear_requests(); }
void Simulator::set_rate_limit(const std::string& operation, int limit, std::chrono::milliseconds window) {
  exchange_->set_rate_limit(operation, limit, window);
}
void Simulator::lift_rate_limits() { exchange_->lift_rate_limits(); }
Json Simulator::rate_stats() { return exchange_->rate_stats(); }
void Simulator::set_timeout_rate(double rate, unsigned seed) { exchange_->set_timeout_rate(rate, seed); }
void Simulator::set_request_hook(RequestHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  hook_ = std::move(hook);
}

const char* fault_kind_name(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::kErrorCode: return "error_code";
    case Fault::Kind::kTimeout: return "timeout";
    case Fault::Kind::kMalformedBody: return "malformed_body";
    case Fault::Kind::kFullPage: return "full_page";
    case Fault::Kind::kEmptyData: return "empty_data";
    case Fault::Kind::kPartialFill: return "partial_fill";
    case Fault::Kind::kInclusiveCursor: return "inclusive_cursor";
  }
  return "unknown";
}

Json to_json(const RecordedRequest& r) {
  return Json{{"operation", r.operation}, {"method", r.method},   {"path", r.path},
              {"query", r.query},         {"body", r.body},       {"headers", r.headers},
              {"status", r.status},       {"code", r.code},       {"instId", r.inst_id},
              {"fault", r.fault}};
}

}  // namespace okxsim
