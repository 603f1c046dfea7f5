#pragma once
// Source: the analysis snapshot as the whole installation sees it.
//
// The snapshot is cached in <data dir>/runtime/ai-source.json, shared by the
// console's threads and every worker, and guarded by runtime/ai-source.lock,
// which is held for the whole of get() including a fetch: a concurrent caller
// fails at once with BusyError instead of fetching twice. The feed is thus asked
// at most once per kFreshSeconds, and not at all for kBackoffSeconds after a
// failed fetch.
//
// Cache document, one of:
//   {"fetched_at": epoch s, "fetched_monotonic": s, "data": snapshot}
//   {"retry_after": epoch s, "retry_monotonic": s}      (after a failed fetch)
// The *_monotonic members are the shared monotonic clock (clock.h); ages and the
// back-off are measured on it, so a step of the wall clock can neither keep a
// snapshot fresh nor block the feed for longer than intended. A cache without
// them (or from before a reboot) falls back to the wall clock, bounded the same
// way. A cache that cannot be read counts as empty: it is only a cache.
//
// get() answers a snapshot that passed validate_snapshot at the moment of the
// call, or throws:
//   ValidationError "分析服务暂不可用，稍后重试"          during the back-off
//   ValidationError "分析服务不可用或数据过期，已暂停 AI 新开和加仓"  a failed fetch
//                   (SourceError, whose cause() says what went wrong)
//   BusyError       the cache lock is held elsewhere
//
// Thread-safe: the object holds no mutable state.

#include <filesystem>
#include <memory>
#include <string>

#include "analysis/clock.h"
#include "analysis/feed_http.h"
#include "core/errors.h"
#include "core/json.h"

namespace harbrook::analysis {

inline constexpr double kFreshSeconds = 20;
inline constexpr double kBackoffSeconds = 15;
inline constexpr const char* kBackoffMessage = "分析服务暂不可用，稍后重试";
inline constexpr const char* kUnavailableMessage = "分析服务不可用或数据过期，已暂停 AI 新开和加仓";

// A failed fetch: the user-facing message, plus the underlying cause for logs.
class SourceError : public ValidationError {
 public:
  explicit SourceError(std::string cause) : ValidationError(kUnavailableMessage), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

struct SourceOptions {
  // The feed's origin, "http://host:port"; empty means HARBROOK_ANALYSIS_URL,
  // or kDefaultFeedOrigin when that is unset or empty.
  std::string origin;
  std::shared_ptr<const Clock> clock;  // null: system_clock()
  FeedLimits limits;
};

class Source {
 public:
  explicit Source(std::filesystem::path data_dir, SourceOptions options = {});

  Json get() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path cache_path() const;
  std::filesystem::path lock_path() const;
  const std::string& origin() const { return origin_; }
  const Clock& clock() const { return *clock_; }

 private:
  Json fetch(double& wall, double& monotonic) const;

  std::filesystem::path data_dir_;
  std::string origin_;
  std::shared_ptr<const Clock> clock_;
  FeedLimits limits_;
};

// The installation's data directory: HARBROOK_APP_DATA_DIR, else the process's
// account root (the launcher always exports the variable).
std::filesystem::path installation_data_dir();

}  // namespace harbrook::analysis
