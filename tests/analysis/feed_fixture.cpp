/*
 * Serves analysis snapshots to the tests from a real HTTP server on the loopback interface. The
 * constructor binds the port and runs the listener on its own thread, while the test thread
 * changes what the next request receives. Both sides meet in Impl, whose mutex guards the answer,
 * the mode, the hook and the last request target. make_snapshot derives its times from one given
 * instant, so a test can pair it with a clock it moves itself.
 */
#include "analysis/feed_fixture.h"

#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/config_schema.h"

namespace harbrook::analysis::testing {

// The cast drops any fraction of a second, so epoch 10.9 gives the text for second 10.
std::string iso(double epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Json make_snapshot(double now, const std::string& version) {
  Json params = {{"dkcs", "long"}, {"kdjgd", 95}, {"kdjgu", 105}, {"zsd", 90}, {"zsk", 110}};
  if (version != "1.0") {
    params["zy"] = 0.004;
    params["martingale"] = {{"n", 3}, {"intervals", {0.01, 0.02, 0.03}}, {"tp_ratio", 0.005}};
  }
  // The lifetime is 10 + 290 = 300 s, and a test overrides single fields to cross one limit at a
  // time.
  return {
      {"schemaVersion", version},
      {"generatedAt", iso(now - 10)},
      {"expiresAt", iso(now + 290)},
      {"rangeUpdatedAt", iso(now - 600)},
      {"nextRangeUpdateAt", iso(now + 3600)},
      {"configs", {{"BTC-USDT-SWAP", params}}},
      {"details", {{"BTC-USDT-SWAP", {{"mid", 100}, {"price", 101}, {"tickerAt", iso(now)}}}}},
      {"skipped", Json::array({{{"instId", "ETH-USDT-SWAP"}, {"reason", "波动不足"}}})},
  };
}

Json ai_symbol_config() {
  Json config = default_symbol_config();
  config["analysis_source"] = "ai";
  return config;
}

struct FeedServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  Mode mode = Mode::kBody;
  std::string body;
  int status = 200;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::function<void()> hook;
  std::string last_target;
};

FeedServer::FeedServer() : impl_(std::make_unique<Impl>()) {
  // This runs on a server thread. It copies the settings under the lock and then releases it,
  // because the hook and the delay may take long and would otherwise block last_target() and the
  // serve calls.
  impl_->server.Get("/api/trading-config", [this](const httplib::Request& request, httplib::Response& response) {
    ++requests_;
    std::function<void()> hook;
    Mode mode;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->last_target = request.target;
      hook = impl_->hook;
      mode = impl_->mode;
      delay = impl_->delay;
      response.status = impl_->status;
      response.set_content(impl_->body, impl_->content_type.c_str());
    }
    if (hook) hook();
    if (mode == Mode::kSlow) std::this_thread::sleep_for(delay);
    if (mode == Mode::kEndless) {
      // The provider keeps producing 64 KiB pieces and ends once write() reports that the client
      // has gone.
      response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        static const std::string piece(65536, ' ');
        return sink.write(piece.data(), piece.size());
      });
    }
  });
  // Binding comes before the thread starts, so the port is known to origin() once the constructor
  // returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FeedServer::~FeedServer() {
  // stop() makes the listener return. Without it join() would wait forever, and the thread must
  // end before Impl is destroyed.
  impl_->server.stop();
  impl_->thread.join();
}

std::string FeedServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FeedServer::last_target() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->last_target;
}

void FeedServer::serve_text(std::string body, int status, std::string content_type) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->mode = Mode::kBody;
  impl_->body = std::move(body);
  impl_->status = status;
  impl_->content_type = std::move(content_type);
}

void FeedServer::serve_slow(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->mode = Mode::kSlow;
  impl_->delay = delay;
}

void FeedServer::serve_endless() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->mode = Mode::kEndless;
}

void FeedServer::on_request(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

}  // namespace harbrook::analysis::testing
