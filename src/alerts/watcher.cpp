#include "alerts/watcher.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "alerts/log_tail.h"
#include "core/documents.h"
#include "core/file_lock.h"

namespace harbrook::alerts {
namespace {

namespace fs = std::filesystem;

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Json read_telemetry(const fs::path& root) {
  try {
    Json document = read_json(root / "runtime" / "telemetry.json");
    return document.is_object() ? document : Json();
  } catch (const std::exception&) {
    return Json();  // being replaced or damaged: read again next pass
  }
}

bool live_phase(const Json& telemetry) {
  if (!telemetry.is_object()) return false;
  const std::string phase = telemetry.value("phase", std::string());
  return phase == "starting" || phase == "running";
}

bool lock_held(const fs::path& root) {
  if (!fs::exists(root / "runtime" / "worker.lock")) return false;
  try {
    return worker_running(root);
  } catch (const std::exception&) {
    return true;  // unknown: do not claim the worker is gone
  }
}

}  // namespace

Watcher::Watcher(fs::path data_dir, WatcherOptions options, std::function<void(AlertEvent)> sink)
    : state_path_(data_dir / "runtime" / "alert-watch.json"), options_(std::move(options)), sink_(std::move(sink)) {}

Watcher::~Watcher() { stop(); }

double Watcher::now() const { return options_.now ? options_.now() : system_now(); }

void Watcher::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void Watcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watcher::run() {
  for (;;) {
    try {
      poll();
    } catch (const std::exception&) {
      // A failing pass (an unreadable state file, a full disk) is tried again
      // at the next beat; the console keeps serving.
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(options_.poll_seconds * 1000)),
                   [this] { return stopping_; });
    if (stopping_) return;
  }
}

std::vector<AlertEvent> Watcher::poll() {
  std::lock_guard pass(poll_mutex_);
  Json stored;
  try {
    stored = read_json(state_path_, Json::object());
  } catch (const std::exception&) {
    stored = Json::object();  // damaged: start a new baseline rather than stop alerting
  }
  if (!stored.is_object()) stored = Json::object();

  std::vector<AlertEvent> events;
  Json next = Json::object();
  const std::vector<WatchedAccount> accounts = options_.accounts ? options_.accounts() : std::vector<WatchedAccount>{};
  for (const WatchedAccount& account : accounts) {
    const Json previous = stored.contains(account.id) ? stored[account.id] : Json::object();
    Observation seen;
    seen.account_id = account.id;
    seen.account_name = account.name;
    seen.now = now();
    seen.telemetry = read_telemetry(account.root);
    seen.lock_held = live_phase(seen.telemetry) && lock_held(account.root);
    Json cursors = previous.contains("logs") && previous["logs"].is_object() ? previous["logs"] : Json::object();
    Json stop_cursor = cursors.contains("stop") ? cursors["stop"] : Json();
    Json trade_cursor = cursors.contains("trade") ? cursors["trade"] : Json();
    seen.stop_lines = read_new_lines(account.root / "logs" / "stop.log", stop_cursor);
    seen.trade_lines = read_new_lines(account.root / "logs" / "trade.log", trade_cursor);
    if (options_.monitor) {
      try {
        seen.monitor = options_.monitor(account.root);
      } catch (const std::exception&) {
        // The monitor's own files are unreadable: no reading this pass.
      }
    }
    Detection detection = detect(previous.contains("state") ? previous["state"] : Json(), seen);
    next[account.id] = Json{{"state", std::move(detection.state)},
                            {"logs", Json{{"stop", stop_cursor}, {"trade", trade_cursor}}}};
    for (AlertEvent& event : detection.events) events.push_back(std::move(event));
  }
  if (next != stored) atomic_json(state_path_, next, events.empty() ? Sync::kNo : Sync::kYes);
  for (const AlertEvent& event : events) {
    if (sink_) sink_(event);
  }
  return events;
}

}  // namespace harbrook::alerts
