#include "analysis/synchronizer.h"

#include <pthread.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <typeinfo>

#include "analysis/config_backups.h"
#include "analysis/snapshot.h"
#include "analysis/timestamp.h"
#include "core/config_schema.h"
#include "core/documents.h"
#include "core/file_lock.h"

namespace harbrook::analysis {
namespace fs = std::filesystem;

namespace {

double number_or_zero(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && is_finite_number(*it) ? it->get<double>() : 0;
}

bool follows_analysis(const Json& config) {
  if (!config.is_object()) return false;
  const auto source = config.find("analysis_source");
  return source != config.end() && source->is_string() && source->get<std::string>() == "ai";
}

const Json* symbol_config(const Json& document, const std::string& inst_id) {
  if (!document.is_object()) return nullptr;
  const auto symbols = document.find("symbols");
  if (symbols == document.end() || !symbols->is_object()) return nullptr;
  const auto config = symbols->find(inst_id);
  return config == symbols->end() ? nullptr : &*config;
}

// Contract → configuration of those following the analysis, in document order.
std::vector<std::pair<std::string, Json>> analysis_contracts(const Json& document) {
  std::vector<std::pair<std::string, Json>> result;
  if (!document.is_object()) return result;
  const auto symbols = document.find("symbols");
  if (symbols == document.end() || !symbols->is_object()) return result;
  for (const auto& [id, config] : symbols->items()) {
    if (follows_analysis(config)) result.emplace_back(id, config);
  }
  return result;
}

// A running worker that predates this protocol must not be fed; an unreadable
// telemetry document counts as such a worker.
bool worker_accepts_analysis(const fs::path& root) {
  if (!worker_running(root)) return true;
  try {
    const Json telemetry = read_json(root / "runtime" / "telemetry.json", Json::object());
    if (!telemetry.is_object()) return false;
    const auto capabilities = telemetry.find("capabilities");
    if (capabilities == telemetry.end() || !capabilities->is_array()) return false;
    return std::find(capabilities->begin(), capabilities->end(), Json(kWorkerCapability)) != capabilities->end();
  } catch (const std::exception&) {
    return false;
  }
}

Json read_status(const fs::path& path) {
  Json status = read_json(path, Json::object());
  return status.is_object() ? status : Json::object();
}

const Json& status_record(const Json& status, const std::string& inst_id) {
  static const Json kEmpty = Json::object();
  const auto it = status.find(inst_id);
  return it != status.end() && it->is_object() ? *it : kEmpty;
}

bool is_due(const Json& config, const Json& record, double now) {
  if (number_or_zero(record, "retry_after") > now) return false;
  if (!config.contains("ai_midpoint")) return true;
  const double next = std::min(number_or_zero(record, "next_update"),
                               number_or_zero(record, "updated_at") + kSyncInterval);
  return next <= now;
}

// When the contract is due again: half an hour on, or shortly after the feed's
// own next parameter update when that comes sooner.
double next_update(const Json& snapshot, const std::string& inst_id, double now) {
  double next = now + kSyncInterval;
  const Json& details = snapshot.at("details");
  const auto detail = details.find(inst_id);
  if (detail != details.end() && detail->is_object()) {
    const auto analysis = detail->find("parameterAnalysis");
    if (analysis != detail->end() && analysis->is_object()) {
      const auto bollinger = analysis->find("bollinger");
      if (bollinger != analysis->end() && bollinger->is_object()) {
        const auto at = bollinger->find("nextUpdateAt");
        // A null time is the feed saying it has none: the same as no member.
        if (at != bollinger->end() && !at->is_null()) {
          next = std::max(now + kNextUpdateSlack, std::min(now + kSyncInterval, timestamp(*at) + kNextUpdateSlack));
        }
      }
    }
  }
  return std::max(now + kMinNextUpdate, next);
}

void record_failure(Json& status, const std::string& inst_id, const std::string& message, double now) {
  Json record = status_record(status, inst_id);
  record["error"] = message;
  record["retry_after"] = now + kRetrySeconds;
  status[inst_id] = std::move(record);
}

}  // namespace

Synchronizer::Synchronizer(fs::path data_dir, AccountRoots roots, AuditCallback audit, SynchronizerOptions options)
    : source(std::move(data_dir), std::move(options.source)),
      roots_(std::move(roots)),
      audit_(std::move(audit)),
      loop_pause_(options.loop_pause) {}

Synchronizer::~Synchronizer() { stop(); }

void Synchronizer::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Synchronizer::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

bool Synchronizer::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable();
}

void Synchronizer::run() {
  // Linux keeps 15 characters of a thread name.
  const std::string name = std::string(kThreadName).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    sweep();
    lock.lock();
    wake_.wait_for(lock, loop_pause_, [this] { return stopping_; });
  }
}

void Synchronizer::sweep() {
  try {
    for (const fs::path& root : roots_ ? roots_() : std::vector<fs::path>{}) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      sync(root);
    }
  } catch (const std::exception& e) {
    spdlog::error("AI analysis synchronization failed: {}: {}", typeid(e).name(), e.what());
  } catch (...) {
    spdlog::error("AI analysis synchronization failed: unknown error");
  }
}

void Synchronizer::sync(const fs::path& root) {
  const fs::path config_path = root / "orvo.json";
  const fs::path status_path = root / "runtime" / "ai-status.json";

  const auto contracts = analysis_contracts(read_json(config_path, Json::object()));
  if (contracts.empty()) return;
  if (!worker_accepts_analysis(root)) return;

  const Json status = read_status(status_path);
  const double now = source.clock().wall();
  std::vector<const std::pair<std::string, Json>*> due;
  for (const auto& contract : contracts) {
    if (is_due(contract.second, status_record(status, contract.first), now)) due.push_back(&contract);
  }
  if (due.empty()) return;

  std::optional<Json> snapshot;
  std::string source_error;
  try {
    snapshot = source.get();
  } catch (const std::exception& e) {
    source_error = e.what();
  }

  LockScope config_lock(root / "runtime" / "config.lock");
  const Json before = read_json(config_path, Json::object());
  Json document = before;
  // Re-read under the lock too: the console drops a contract's record when its
  // analysis settings are edited, and that removal must not be written back.
  Json next_status = read_status(status_path);
  const double at = source.clock().wall();
  for (const auto* contract : due) {
    const std::string& inst_id = contract->first;
    const Json* current = symbol_config(document, inst_id);
    if (!current || *current != contract->second || !follows_analysis(*current)) continue;
    if (!snapshot) {
      record_failure(next_status, inst_id, source_error, at);
      continue;
    }
    try {
      Json merged = apply_parameters(*current, recommendation(*snapshot, inst_id));
      Json candidate = document;
      candidate["symbols"][inst_id] = std::move(merged);
      validate_config(candidate);
      const double next = next_update(*snapshot, inst_id, at);
      Json record = Json::object();
      record["updated_at"] = at;
      record["range_updated_at"] = snapshot->at("rangeUpdatedAt");
      record["next_update"] = next;
      record["error"] = "";
      document = std::move(candidate);
      next_status[inst_id] = std::move(record);
    } catch (const std::exception& e) {
      record_failure(next_status, inst_id, e.what(), at);
    }
  }

  if (document != before) {
    backup_config(root, before);
    atomic_json(config_path, document);
    if (audit_) {
      try {
        audit_(root, before, document);
      } catch (const std::exception& e) {
        // The document is already replaced; its status must still be written.
        spdlog::error("AI analysis synchronization failed: audit: {}", e.what());
      }
    }
    prune_config_backups(root);
  }
  atomic_json(status_path, next_status);
}

}  // namespace harbrook::analysis
