#include "console/backtest_jobs.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/random.h"

namespace harbrook::console {

BacktestJobs::BacktestJobs(size_t keep) : keep_(keep) {}

BacktestJobs::~BacktestJobs() {
  std::vector<std::shared_ptr<Job>> jobs;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    jobs = jobs_;
    threads.swap(finished_threads_);
  }
  for (const auto& job : jobs) job->cancel = true;
  for (const auto& job : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::string BacktestJobs::start(const std::string& kind, const std::string& label, Json request, double now,
                                Work work) {
  auto job = std::make_shared<Job>();
  job->id = random_hex(16);
  job->kind = kind;
  job->label = label;
  job->request = std::move(request);
  job->created_at = now;
  std::lock_guard<std::mutex> hold(mutex_);
  jobs_.push_back(job);
  trim_locked();
  job->thread = std::thread([this, job, work = std::move(work)] {
    std::string csv;
    Json result;
    std::string error;
    try {
      result = work(job->cancel, [job](double fraction) { job->progress = fraction; }, csv);
    } catch (const std::exception& e) {
      error = e.what();
    }
    const double finished =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> done(mutex_);
    job->result = std::move(result);
    job->csv = std::move(csv);
    job->error = error;
    job->finished_at = finished;
    job->state = !error.empty() ? "failed" : job->cancel ? "cancelled" : "done";
    if (job->state == "done") job->progress = 1;
  });
  return job->id;
}

void BacktestJobs::trim_locked() {
  while (jobs_.size() > keep_) {
    auto it = jobs_.begin();
    while (it != jobs_.end() && (*it)->state == "running") ++it;
    if (it == jobs_.end()) return;
    if ((*it)->thread.joinable()) finished_threads_.push_back(std::move((*it)->thread));
    jobs_.erase(it);
  }
}

Json BacktestJobs::row_locked(const Job& job, bool whole) const {
  Json row{{"id", job.id},
           {"kind", job.kind},
           {"label", job.label},
           {"state", job.state},
           {"progress", job.progress.load()},
           {"created_at", job.created_at},
           {"finished_at", job.finished_at > 0 ? Json(job.finished_at) : Json()},
           {"error", job.error},
           {"request", job.request},
           {"has_orders", !job.csv.empty()}};
  if (whole) {
    row["result"] = job.result;
  } else if (job.result.is_object() && job.result.contains("summary")) {
    row["summary"] = job.result["summary"];
  }
  return row;
}

Json BacktestJobs::list() const {
  std::lock_guard<std::mutex> hold(mutex_);
  Json out = Json::array();
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) out.push_back(row_locked(**it, false));
  return out;
}

Json BacktestJobs::get(const std::string& id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& job : jobs_) {
    if (job->id == id) return row_locked(*job, true);
  }
  return Json();
}

std::string BacktestJobs::csv(const std::string& id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& job : jobs_) {
    if (job->id == id) return job->csv;
  }
  return "";
}

bool BacktestJobs::cancel(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& job : jobs_) {
    if (job->id == id && job->state == "running") {
      job->cancel = true;
      return true;
    }
  }
  return false;
}

}  // namespace harbrook::console
