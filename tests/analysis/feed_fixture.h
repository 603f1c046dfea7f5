#pragma once
// Test doubles for the analysis feed: a clock the test moves, a loopback feed
// server answering /api/trading-config, and a valid snapshot built around a
// given time.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "analysis/clock.h"
#include "core/json.h"

namespace harbrook::analysis::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(double wall) : wall_(wall), monotonic_(1000) {}
  double wall() const override { return wall_.load(); }
  double monotonic() const override { return monotonic_.load(); }
  void advance(double seconds) {
    wall_ = wall_.load() + seconds;
    monotonic_ = monotonic_.load() + seconds;
  }
  // A step of the wall clock alone, as NTP or an operator may cause.
  void step_wall(double seconds) { wall_ = wall_.load() + seconds; }

 private:
  std::atomic<double> wall_;
  std::atomic<double> monotonic_;
};

// A fixed "now" in the past century's terms does not matter: every time in a
// test is relative to it.
inline constexpr double kNow = 1765000000.0;

// ISO 8601 text with a trailing Z of an epoch time (whole seconds).
std::string iso(double epoch);

// A snapshot that validates at `now`: BTC-USDT-SWAP with zsd 90, kdjgd 95,
// kdjgu 105, zsk 110, mid 100, price 101 (so dkcs turns short) and tickerAt now.
// Versions "3.0"/"3.1" add zy 0.004 and martingale n 3.
Json make_snapshot(double now, const std::string& version = "1.0");

// The default per-contract configuration, following the analysis.
Json ai_symbol_config();

// A loopback HTTP server on 127.0.0.1 and an ephemeral port.
class FeedServer {
 public:
  enum class Mode { kBody, kSlow, kEndless };

  FeedServer();
  ~FeedServer();

  std::string origin() const;
  int requests() const { return requests_.load(); }
  std::string last_target() const;

  // What the next requests receive.
  void serve(const Json& snapshot) { serve_text(write_json(snapshot)); }
  void serve_text(std::string body, int status = 200, std::string content_type = "application/json");
  void serve_slow(std::chrono::milliseconds delay);
  void serve_endless();
  // Runs inside the handler before it answers (the fetch is then in progress).
  void on_request(std::function<void()> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> requests_{0};
};

}  // namespace harbrook::analysis::testing
