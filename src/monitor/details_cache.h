#pragma once
// The parts of a details answer that depend only on the stored files and the
// period: sections with windowed rows cut to the period, daily results and
// the curve. Kept per (location, days) while the parsed snapshot and curve
// (FileCache) and the period's first day stay the same, so a poll of an
// unchanged account costs neither the cut nor the sums again. The serialised
// sections are kept too, for the last set of stale flags asked for.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace harbrook::monitor {

struct DetailsBase {
  // The stored sections, read in place from the snapshot they were cut from
  // (nothing is copied): each stored section that is an object, in order; a
  // windowed one keeps only the rows in the period.
  struct Section {
    std::string name;
    const Json* stored = nullptr;  // in *snapshot
    bool cut = false;              // its rows are those in `kept`
    std::vector<const Json*> kept;
  };
  std::shared_ptr<const Json> snapshot;
  std::vector<Section> sections;
  Json daily = Json::array();
  int excluded_bills = 0;
  std::shared_ptr<const Json> curve;
  int64_t period_start = 0;  // seconds

  // The sections as one object (rows cut to the period, no stale flags).
  Json sections_json() const;
  // The serialised sections with the given stale flags (one '0' or '1' per
  // section, in order), as answer_text writes sections_json() with a `stale`
  // member added last to each; computed once per set of flags.
  std::string sections_text(const std::string& stale_flags) const;

 private:
  mutable std::mutex mutex_;
  mutable std::string text_flags_;  // guarded by mutex_
  mutable std::string text_;        // guarded by mutex_
};

class DetailsCache {
 public:
  using Build = std::function<std::shared_ptr<const DetailsBase>()>;

  // The cached base for (location, days) when it was built from the same
  // snapshot, curve and period start; otherwise build() and keep its result.
  std::shared_ptr<const DetailsBase> get(const std::filesystem::path& location, int days,
                                         const std::shared_ptr<const Json>& snapshot,
                                         const std::shared_ptr<const Json>& curve, int64_t period_start,
                                         const Build& build);

 private:
  struct Entry {
    std::shared_ptr<const Json> snapshot, curve;
    int64_t period_start = 0;
    std::shared_ptr<const DetailsBase> base;
  };
  std::mutex mutex_;
  std::map<std::pair<std::filesystem::path, int>, Entry> entries_;  // guarded by mutex_
};

// The text of a JSON value exactly as the console writes its answers.
std::string answer_text(const Json& value);

}  // namespace harbrook::monitor
