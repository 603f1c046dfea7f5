#include "analysis/source.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "analysis/snapshot.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "core/roots.h"

namespace harbrook::analysis {
namespace {

std::string feed_origin(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("HARBROOK_ANALYSIS_URL");
  return env && *env ? env : kDefaultFeedOrigin;
}

std::optional<double> number_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !is_finite_number(*it)) return std::nullopt;
  return it->get<double>();
}

// The time that passed since a stamp, on the monotonic clock when the cache
// carries it, else on the wall clock; nullopt when there is no stamp.
std::optional<double> age(const Json& cache, const char* wall_key, const char* monotonic_key, double wall,
                          double monotonic) {
  if (const auto stamp = number_member(cache, monotonic_key)) return monotonic - *stamp;
  if (const auto stamp = number_member(cache, wall_key)) return wall - *stamp;
  return std::nullopt;
}

// A back-off ends at most kBackoffSeconds after it was written; a retry time
// further ahead can only come from a clock that stepped (or a reboot) and
// does not block.
bool blocked(const Json& cache, double wall, double monotonic) {
  const auto since = age(cache, "retry_after", "retry_monotonic", wall, monotonic);
  return since && *since < 0 && *since >= -kBackoffSeconds;
}

bool fresh(const Json& cache, double wall, double monotonic) {
  const auto since = age(cache, "fetched_at", "fetched_monotonic", wall, monotonic);
  return since && *since >= 0 && *since < kFreshSeconds;
}

Json read_cache(const std::filesystem::path& path) {
  try {
    return read_json(path, Json::object());
  } catch (const std::exception&) {
    // A damaged cache must not block the feed for good: the next write replaces it.
    return Json::object();
  }
}

}  // namespace

Source::Source(std::filesystem::path data_dir, SourceOptions options)
    : data_dir_(std::move(data_dir)),
      origin_(feed_origin(options.origin)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      limits_(options.limits) {}

std::filesystem::path Source::cache_path() const { return data_dir_ / "runtime" / "ai-source.json"; }
std::filesystem::path Source::lock_path() const { return data_dir_ / "runtime" / "ai-source.lock"; }

Json Source::get() const {
  LockScope lock(lock_path());
  Json cache = read_cache(cache_path());
  const double wall = clock_->wall();
  const double monotonic = clock_->monotonic();
  if (blocked(cache, wall, monotonic)) throw ValidationError(kBackoffMessage);
  if (cache.is_object() && cache.contains("data") && fresh(cache, wall, monotonic)) {
    try {
      validate_snapshot(cache["data"], wall);
      return std::move(cache["data"]);
    } catch (const ValidationError&) {
      // Expired in the meantime: fetched anew below.
    }
  }
  double fetched_wall = 0, fetched_monotonic = 0;
  Json snapshot;
  try {
    snapshot = fetch(fetched_wall, fetched_monotonic);
    Json entry = Json::object();
    entry["fetched_at"] = fetched_wall;
    entry["fetched_monotonic"] = fetched_monotonic;
    entry["data"] = snapshot;
    atomic_json(cache_path(), entry);
  } catch (const std::exception& e) {
    Json entry = Json::object();
    entry["retry_after"] = clock_->wall() + kBackoffSeconds;
    entry["retry_monotonic"] = clock_->monotonic() + kBackoffSeconds;
    try {
      atomic_json(cache_path(), entry);
    } catch (const std::exception&) {
      // The failure below is what the caller needs; a cache that cannot be
      // written only means the next call asks the feed again.
    }
    throw SourceError(e.what());
  }
  return snapshot;
}

Json Source::fetch(double& wall, double& monotonic) const {
  const std::string body = fetch_feed(parse_feed_origin(origin_), limits_);
  Json document = parse_json(body);
  wall = clock_->wall();
  monotonic = clock_->monotonic();
  validate_snapshot(document, wall);
  return document;
}

std::filesystem::path installation_data_dir() {
  const char* env = std::getenv("HARBROOK_APP_DATA_DIR");
  if (env && *env) return resolved_path(env);
  return account_root();
}

}  // namespace harbrook::analysis
