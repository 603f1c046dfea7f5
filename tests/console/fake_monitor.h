#pragma once
// An account monitor for route tests: overview() answers what the test set for
// the root (else an unconfigured overview with no sections), remove() records
// the root. It never reads files or the exchange.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "monitor/monitor.h"

namespace harbrook::console::testing {

class FakeMonitor : public monitor::SnapshotReader {
 public:
  void set(const std::filesystem::path& root, const Json& overview) {
    std::lock_guard lock(mutex_);
    overviews_[key(root)] = overview;
  }
  Json overview(const std::filesystem::path& root, const std::string& mode) override {
    std::lock_guard lock(mutex_);
    auto it = overviews_.find(key(root));
    if (it != overviews_.end()) return it->second;
    return Json{{"mode", mode}, {"configured", false}, {"sections", Json::object()}, {"refreshing", false}};
  }
  void remove(const std::filesystem::path& root) override {
    std::lock_guard lock(mutex_);
    removed_.push_back(key(root));
  }
  std::vector<std::filesystem::path> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }
  static std::filesystem::path key(const std::filesystem::path& root) {
    return std::filesystem::weakly_canonical(root);
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, Json> overviews_;
  std::vector<std::filesystem::path> removed_;
};

}  // namespace harbrook::console::testing
