// The Monitor's scheduling, its threads and its readers.

#include "monitor/monitor.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "monitor/monitor_state.h"
#include "monitor/sections.h"
#include "monitor/store.h"

namespace harbrook::monitor {
namespace {

using StatePtr = std::shared_ptr<Monitor::State>;

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Linux keeps 15 characters of a thread's name.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void schedule_scope(const StatePtr& state, const Scope& scope);

void tick_state(const StatePtr& state) {
  std::vector<std::pair<double, Scope>> due;
  {
    std::lock_guard<std::recursive_mutex> lock(state->mutex);
    for (const Scope& scope : state->watched) {
      auto next = state->next_at.find(scope);
      due.emplace_back(next == state->next_at.end() ? -INFINITY : next->second, scope);
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, scope] : due) schedule_scope(state, scope);
}

void start_clock(const StatePtr& state) {
  std::thread([state] {
    name_thread("monitor-clock");
    for (;;) {
      {
        std::unique_lock<std::recursive_mutex> lock(state->mutex);
        state->wake.wait_for(lock, std::chrono::duration<double>(kSchedulePeriodSeconds),
                             [&] { return state->stopping; });
        if (state->stopping) {
          state->clock_running = false;
          return;
        }
      }
      tick_state(state);
    }
  }).detach();
}

void start_collector(const StatePtr& state, const Scope& scope) {
  std::thread([state, scope] {
    name_thread("monitor-read");
    try {
      collect(*state, scope);
    } catch (...) {
      // A collection that cannot start or write ends quietly; its sections keep
      // what they had and the next beat tries again.
    }
    std::lock_guard<std::recursive_mutex> lock(state->mutex);
    state->collecting.erase(scope);
    --state->slots_used;
    state->wake.notify_all();
  }).detach();
}

void schedule_scope(const StatePtr& state, const Scope& scope) {
  std::lock_guard<std::recursive_mutex> lock(state->mutex);
  if (state->dropped(scope.first)) return;
  state->watched.insert(scope);
  if (!state->clock_running && state->options.clock_thread) {
    start_clock(state);
    state->clock_running = true;
  }
  const double now = state->now();
  auto next = state->next_at.find(scope);
  if (next != state->next_at.end() && now < next->second) return;
  if (state->collecting.count(scope) || state->slots_used >= kCollectionSlots) return;
  ++state->slots_used;
  state->next_at[scope] = now + kSchedulePeriodSeconds;
  state->collecting.insert(scope);
  try {
    start_collector(state, scope);
  } catch (...) {
    state->collecting.erase(scope);
    --state->slots_used;
    throw;
  }
}

}  // namespace

bool is_stale(const Json& section, double now, double limit) {
  auto updated = section.find("updated_at");
  if (updated == section.end() || !updated->is_number()) return true;
  return now - updated->get<double>() > limit;
}

std::pair<std::shared_ptr<const Json>, bool> stored_snapshot(Monitor::State& state, const std::filesystem::path& root,
                                                             const std::string& mode,
                                                             const MonitorCredentials& credentials) {
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  auto snapshot = state.files.snapshot(monitor_location(root, mode, fingerprint(credentials)), state.options.report);
  return {std::move(snapshot), state.collecting.count(Scope{root_key(root), mode}) > 0};
}

std::string root_key(const std::filesystem::path& root) { return root.lexically_normal().string(); }

Monitor::Monitor() : Monitor(MonitorOptions{}) {}

Monitor::Monitor(MonitorOptions options) : state_(std::make_shared<State>()) {
  if (!options.now) options.now = wall_now;
  if (!options.clients) {
    options.clients = [](const MonitorCredentials& credentials, const std::string& mode) {
      return clients(credentials, mode);
    };
  }
  if (!options.pause) {
    State* state = state_.get();  // the state owns this function, so it outlives it
    options.pause = [state](double seconds) {
      std::unique_lock<std::recursive_mutex> lock(state->mutex);
      state->wake.wait_for(lock, std::chrono::duration<double>(seconds), [state] { return state->stopping; });
    };
  }
  state_->options = std::move(options);
}

Monitor::~Monitor() {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

void Monitor::enable(const std::filesystem::path& root, const std::string& mode, bool refresh) {
  if (!monitor_credentials(root, mode).complete()) return;
  const Scope scope{root_key(root), mode};
  {
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    if (state_->dropped(scope.first)) return;
    add_watched_mode(root, mode, state_->options.report);
    if (refresh) state_->next_at.erase(scope);
  }
  schedule(root, mode);
}

void Monitor::schedule(const std::filesystem::path& root, const std::string& mode) {
  schedule_scope(state_, Scope{root_key(root), mode});
}

void Monitor::tick() { tick_state(state_); }

void Monitor::wait_until_idle() {
  std::unique_lock<std::recursive_mutex> lock(state_->mutex);
  state_->wake.wait(lock, [this] { return state_->collecting.empty(); });
}

Json Monitor::watched_modes(const std::filesystem::path& root) {
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  return read_watch(root, state_->options.report);
}

void Monitor::remove(const std::filesystem::path& root) {
  const std::string key = root_key(root);
  std::lock_guard<std::recursive_mutex> lock(state_->mutex);
  state_->removed.insert(key);
  std::erase_if(state_->watched, [&](const Scope& scope) { return scope.first == key; });
  std::erase_if(state_->next_at, [&](const auto& entry) { return entry.first.first == key; });
}

Json Monitor::overview(const std::filesystem::path& root, const std::string& mode) {
  const MonitorCredentials credentials = monitor_credentials(root, mode);
  const bool configured = credentials.complete();
  static const Json kNoSections = Json::object();
  std::shared_ptr<const Json> snapshot;
  bool refreshing = false;
  if (configured) std::tie(snapshot, refreshing) = stored_snapshot(*state_, root, mode, credentials);
  const Json& stored = snapshot ? snapshot->at("sections") : kNoSections;
  const double now = state_->now();
  Json sections = Json::object();
  for (const char* name : {"balance", "positions", "funding"}) {
    auto it = stored.find(name);
    if (it == stored.end() || !it->is_object()) continue;
    Json section = *it;
    section["stale"] = is_stale(section, now, kPlainStaleSeconds);
    sections[name] = std::move(section);
  }
  if (configured) enable(root, mode);
  return Json{{"mode", mode},
              {"configured", configured},
              {"sections", std::move(sections)},
              {"refreshing", refreshing},
              {"server_time", now}};
}

void SnapshotReader::enable(const std::filesystem::path&, const std::string&, bool) {}

void SnapshotReader::schedule(const std::filesystem::path&, const std::string&) {}

void resume_watched(Monitor& monitor, const std::vector<std::filesystem::path>& roots) {
  for (const std::filesystem::path& root : roots) {
    Json modes;
    try {
      modes = monitor.watched_modes(root);
    } catch (const std::exception&) {
      continue;  // an unreadable watch list must not keep the console from starting
    }
    for (const Json& mode : modes) {
      if (mode == "live" || mode == "demo") monitor.schedule(root, mode.get<std::string>());
    }
  }
}

}  // namespace harbrook::monitor
