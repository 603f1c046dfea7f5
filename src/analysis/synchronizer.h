#pragma once
// Synchronizer: writes the analysis feed's parameters into the strategy
// configuration of every trading account, for the contracts that follow the
// analysis (analysis_source "ai").
//
// sync(root) for one account root:
//  - nothing unless some contract follows the analysis, and nothing while a
//    worker without the "ai_analysis_v4" capability runs on the root;
//  - a contract is due when it has no ai_midpoint yet, or when its status says
//    so (next_update, or updated_at + kSyncInterval), and no failure hold
//    (retry_after) is pending;
//  - under <root>/runtime/config.lock (BusyError when held) orvo.json is read
//    again; a contract whose configuration changed in between is skipped, so an
//    edit wins. Each remaining due contract takes its recommendation merged by
//    apply_parameters when the whole document then validates; otherwise its
//    status records the error and a kRetrySeconds hold;
//  - a changed document is backed up (config_backups.h), replaced atomically,
//    reported to the audit callback, and the backups pruned;
//  - <root>/runtime/ai-status.json is rewritten: contract → {updated_at,
//    range_updated_at, next_update, error[, retry_after]}.
//
// start() runs a background thread (OS name "ai-analysis-syn": Linux keeps 15
// characters of kThreadName) that syncs every root the provider yields, in
// order, then waits kLoopPause or until stop(). An error ends that sweep and is
// logged as "AI analysis synchronization failed". stop() (also the destructor)
// signals the thread and joins it; it returns once a fetch in progress ends.
//
// Thread-safe: start/stop from any thread; sync may run concurrently with the
// thread (the lock files serialise the writes).

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/source.h"
#include "core/json.h"

namespace harbrook::analysis {

inline constexpr const char* kThreadName = "ai-analysis-sync";
inline constexpr const char* kWorkerCapability = "ai_analysis_v4";
inline constexpr double kSyncInterval = 1800;
inline constexpr double kRetrySeconds = 60;
inline constexpr double kMinNextUpdate = 60;
inline constexpr double kNextUpdateSlack = 15;

using AccountRoots = std::function<std::vector<std::filesystem::path>()>;
// (account root, document before, document after), called after orvo.json was replaced.
using AuditCallback = std::function<void(const std::filesystem::path&, const Json&, const Json&)>;

struct SynchronizerOptions {
  SourceOptions source;
  std::chrono::milliseconds loop_pause{15000};
};

class Synchronizer {
 public:
  Synchronizer(std::filesystem::path data_dir, AccountRoots roots, AuditCallback audit = {},
               SynchronizerOptions options = {});
  ~Synchronizer();
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;

  void start();
  void stop();
  bool running() const;

  void sync(const std::filesystem::path& account_root);

  // The console's analysis preview and configuration endpoints read through it.
  Source source;

 private:
  void run();
  void sweep();

  AccountRoots roots_;
  AuditCallback audit_;
  std::chrono::milliseconds loop_pause_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // protected by mutex_
  std::thread thread_;     // protected by mutex_
};

}  // namespace harbrook::analysis
