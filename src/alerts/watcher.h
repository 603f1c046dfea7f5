#pragma once
// The alert watcher of the admin console: follows every trading account's
// telemetry, worker lock, stop and trade logs and the account monitor's
// reads, detects what needs a person (events.h) and hands it to delivery.
//
// What was already seen is kept in <data dir>/runtime/alert-watch.json
// ({account id: {detection state, log cursors}}), written before the events
// are handed on, so that a restarted console neither repeats an alert nor
// reports what happened before it first watched the account.
//
// The worker lock is only probed while the telemetry says the worker is
// starting or running (its lock is then held unless the worker died), so the
// probe never races a worker that is about to take the lock.
//
// Thread safety: poll() runs on the watcher's thread or, in tests, on the
// caller's; start() begins the thread, which never keeps the process alive.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/events.h"
#include "core/json.h"

namespace harbrook::alerts {

struct WatchedAccount {
  std::string id;
  std::string name;
  std::filesystem::path root;
};

struct WatcherOptions {
  std::function<std::vector<WatchedAccount>()> accounts;
  // Reads of the account monitor for a root (one per watched mode); empty
  // when the console has no monitor.
  std::function<std::vector<MonitorReading>(const std::filesystem::path& root)> monitor;
  std::function<double()> now;  // epoch seconds; empty = system clock
  double poll_seconds = 5;
};

class Watcher {
 public:
  Watcher(std::filesystem::path data_dir, WatcherOptions options, std::function<void(AlertEvent)> sink);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void start();
  void stop();
  // One pass over every account; returns the events handed to the sink.
  std::vector<AlertEvent> poll();

 private:
  void run();
  double now() const;

  const std::filesystem::path state_path_;
  WatcherOptions options_;
  std::function<void(AlertEvent)> sink_;
  std::mutex poll_mutex_;  // one pass at a time

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace harbrook::alerts
