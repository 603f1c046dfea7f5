#include "monitor/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"

namespace harbrook::monitor {
namespace {

struct ReadFile {
  std::optional<std::string> bytes;  // nullopt: no such file
  dev_t device = 0;
  ino_t inode = 0;
};

ReadFile read_with_identity(const std::filesystem::path& path) {
  ReadFile out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    throw std::filesystem::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
  }
  struct stat info {};
  std::string bytes;
  bool ok = ::fstat(fd, &info) == 0;
  char buffer[65536];
  for (ssize_t n = 0; ok && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  const int error = errno;
  ::close(fd);
  if (!ok) throw std::filesystem::filesystem_error("cannot read", path, std::error_code(error, std::generic_category()));
  out.bytes = std::move(bytes);
  out.device = info.st_dev;
  out.inode = info.st_ino;
  return out;
}

// Renames the damaged file aside unless another writer has replaced it since
// it was read, and reports it.
void set_aside(const std::filesystem::path& path, const ReadFile& read, const std::string& reason,
               const DamageReport& report) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != read.device || now.st_ino != read.inode) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::filesystem::path aside = path.string() + ".damaged-" + std::to_string(ns);
  if (::rename(path.c_str(), aside.c_str()) != 0) return;
  if (!report) return;
  try {
    report("账户监控文件 " + path.string() + " 无法读取（" + reason + "），已移到 " + aside.string() + "，将重新采集");
  } catch (const std::exception&) {
    // The file is aside either way; a log that cannot be written changes nothing.
  }
}

// The document of a monitor file, or nullopt when it is missing or damaged
// (then set aside). `valid` tells whether a parsed document has the file's shape.
std::optional<Json> read_cache_file(const std::filesystem::path& path, bool (*valid)(const Json&),
                                    const char* shape, const DamageReport& report) {
  const ReadFile read = read_with_identity(path);
  if (!read.bytes) return std::nullopt;
  std::string reason;
  try {
    Json document = parse_document(path, *read.bytes);
    if (valid(document)) return document;
    reason = shape;
  } catch (const JsonError& error) {
    reason = error.what();
  }
  set_aside(path, read, reason, report);
  return std::nullopt;
}

}  // namespace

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

Json read_snapshot(const std::filesystem::path& location, const DamageReport& report) {
  std::optional<Json> snapshot = read_cache_file(
      location / "snapshot.json", [](const Json& d) { return d.is_object(); }, "内容不是记录", report);
  if (!snapshot) return Json{{"sections", Json::object()}};
  if (!snapshot->contains("sections") || !(*snapshot)["sections"].is_object()) (*snapshot)["sections"] = Json::object();
  return *snapshot;
}

void write_snapshot(const std::filesystem::path& location, const Json& snapshot) {
  atomic_json(location / "snapshot.json", snapshot);
}

std::filesystem::path history_database(const std::filesystem::path& location) {
  return location / "history.sqlite3";
}

Json read_watch(const std::filesystem::path& root, const DamageReport& report) {
  std::optional<Json> modes =
      read_cache_file(watch_file(root), [](const Json& d) { return d.is_array(); }, "内容不是数组", report);
  return modes ? *modes : Json::array();
}

void add_watched_mode(const std::filesystem::path& root, const std::string& mode, const DamageReport& report) {
  Json modes = read_watch(root, report);
  for (const Json& item : modes) {
    if (item == mode) return;
  }
  modes.push_back(mode);
  atomic_json(watch_file(root), modes);
}

}  // namespace harbrook::monitor
