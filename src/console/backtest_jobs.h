#pragma once
// Backtests and sweeps the admin console runs in the background.
//
// Each job runs on a thread of its own (a sweep then spreads its rows over
// every core) and can be cancelled; the list keeps the newest 20 jobs (a
// running one is never dropped). Jobs live in memory only: they read the
// history cache and a copy of a configuration, and write nothing anywhere.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace harbrook::console {

class BacktestJobs {
 public:
  // What a job does: `cancel` becomes true when it should stop; `progress`
  // takes a fraction. Returns the job's result; `csv` may take its orders.
  using Work = std::function<Json(const std::atomic<bool>& cancel, const std::function<void(double)>& progress,
                                  std::string& csv)>;

  explicit BacktestJobs(size_t keep = 20);
  ~BacktestJobs();  // cancels every running job and waits for it
  BacktestJobs(const BacktestJobs&) = delete;
  BacktestJobs& operator=(const BacktestJobs&) = delete;

  // Starts a job; returns its id. `request` is what the page asked for.
  std::string start(const std::string& kind, const std::string& label, Json request, double now, Work work);

  // [{id, kind, label, state, progress, created_at, finished_at, error, request, summary?}], newest first.
  // state: "running", "done", "failed", "cancelled".
  Json list() const;
  // One job with its whole result; null when there is no such job.
  Json get(const std::string& id) const;
  // The orders CSV of a finished run; empty when there is none.
  std::string csv(const std::string& id) const;
  // True when the job was running (it stops soon after).
  bool cancel(const std::string& id);

 private:
  struct Job {
    std::string id, kind, label, state = "running", error, csv;
    Json request, result;
    double created_at = 0, finished_at = 0;
    std::atomic<double> progress{0};
    std::atomic<bool> cancel{false};
    std::thread thread;
  };
  Json row_locked(const Job& job, bool whole) const;
  void trim_locked();

  const size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> jobs_;  // oldest first
  std::vector<std::thread> finished_threads_;
};

}  // namespace harbrook::console
