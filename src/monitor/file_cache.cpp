#include "monitor/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "monitor/history.h"
#include "monitor/store.h"

namespace harbrook::monitor {
namespace {

// Entries of scopes nobody reads any more (old credentials, removed
// accounts) are dropped all at once past this many.
constexpr size_t kMostEntries = 64;

}  // namespace

FileCache::Identity FileCache::identity_of(const std::filesystem::path& path, bool database) {
  struct stat info {};
  Identity identity;
  if (database) {
    // The file change counter: four big-endian bytes at offset 24 of an SQLite 3 file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return identity;
    unsigned char counter[4] = {0, 0, 0, 0};
    if (::fstat(fd, &info) != 0 || ::pread(fd, counter, sizeof counter, 24) < 0) {
      ::close(fd);
      return identity;
    }
    ::close(fd);
    identity.change_counter = (uint32_t{counter[0]} << 24) | (uint32_t{counter[1]} << 16) |
                              (uint32_t{counter[2]} << 8) | uint32_t{counter[3]};
  } else if (::stat(path.c_str(), &info) != 0) {
    return identity;
  }
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = static_cast<uint64_t>(info.st_size);
  identity.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return identity;
}

void FileCache::bound() {
  if (snapshots_.size() > kMostEntries) snapshots_.clear();
  if (curves_.size() > kMostEntries) curves_.clear();
}

std::shared_ptr<const Json> FileCache::snapshot(const std::filesystem::path& location, const DamageReport& report) {
  const Identity identity = identity_of(location / "snapshot.json");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = snapshots_.find(location);
    if (it != snapshots_.end() && it->second.identity == identity) return it->second.value;
  }
  // Parsed outside the lock; a file replaced meanwhile has a new identity, so
  // the entry is checked again on the next read.
  auto value = std::make_shared<const Json>(read_snapshot(location, report));
  std::lock_guard<std::mutex> lock(mutex_);
  bound();
  snapshots_[location] = Entry{identity, 0, value};
  return value;
}

void FileCache::wrote_snapshot(const std::filesystem::path& location, const Json& snapshot) {
  const Identity identity = identity_of(location / "snapshot.json");
  auto value = std::make_shared<const Json>(snapshot);
  std::lock_guard<std::mutex> lock(mutex_);
  bound();
  snapshots_[location] = Entry{identity, 0, std::move(value)};
}

std::shared_ptr<const Json> FileCache::curve(const std::filesystem::path& database, int64_t since) {
  const Identity identity = identity_of(database, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = curves_.find(database);
    if (it != curves_.end() && it->second.identity == identity && it->second.since == since) return it->second.value;
  }
  auto value = std::make_shared<const Json>(read_curve(database, static_cast<double>(since)));
  std::lock_guard<std::mutex> lock(mutex_);
  bound();
  curves_[database] = Entry{identity, since, value};
  return value;
}

}  // namespace harbrook::monitor
