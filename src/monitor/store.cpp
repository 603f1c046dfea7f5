#include "monitor/store.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"

namespace harbrook::monitor {

std::filesystem::path watch_file(const std::filesystem::path& root) {
  return root / "runtime" / "monitor-watch.json";
}

std::filesystem::path monitor_location(const std::filesystem::path& root, const std::string& mode,
                                       const std::string& fingerprint) {
  return root / "runtime" / "monitor" / mode / fingerprint;
}

void create_location(const std::filesystem::path& location) {
  std::filesystem::create_directories(location.parent_path());
  if (::mkdir(location.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot create the monitor location", location,
                                            std::error_code(errno, std::generic_category()));
  }
  ::chmod(location.c_str(), 0700);
}

Json read_snapshot(const std::filesystem::path& location) {
  const std::filesystem::path path = location / "snapshot.json";
  Json snapshot = read_json(path, Json{{"sections", Json::object()}});
  if (!snapshot.is_object()) throw JsonError(path.string() + ": the snapshot is not a record");
  if (!snapshot.contains("sections") || !snapshot["sections"].is_object()) snapshot["sections"] = Json::object();
  return snapshot;
}

void write_snapshot(const std::filesystem::path& location, const Json& snapshot) {
  atomic_json(location / "snapshot.json", snapshot);
}

std::filesystem::path history_database(const std::filesystem::path& location) {
  return location / "history.sqlite3";
}

Json read_watch(const std::filesystem::path& root) {
  const std::filesystem::path path = watch_file(root);
  Json modes = read_json(path, Json::array());
  if (!modes.is_array()) throw JsonError(path.string() + ": the watch list is not an array");
  return modes;
}

void add_watched_mode(const std::filesystem::path& root, const std::string& mode) {
  Json modes = read_watch(root);
  for (const Json& item : modes) {
    if (item == mode) return;
  }
  modes.push_back(mode);
  atomic_json(watch_file(root), modes);
}

}  // namespace harbrook::monitor
