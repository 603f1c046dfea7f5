#pragma once
// Parsed monitor files reused while they are unchanged on disk.
//
// The details route reads a snapshot of a few hundred kilobytes and a history
// of up to 25,920 samples on every poll, while collections replace them at
// most once a minute (snapshot) and once every five minutes (history). A file
// counts as unchanged while its device, inode, size and modification time are
// the ones seen when it was read (the snapshot is replaced by rename, so every
// write gives it a new file); a database also while the change counter in its
// header is, which every committed write moves on.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "monitor/store.h"

namespace harbrook::monitor {

class FileCache {
 public:
  // read_snapshot(location, report), parsed again only when snapshot.json changed.
  std::shared_ptr<const Json> snapshot(const std::filesystem::path& location, const DamageReport& report = {});
  // Remembers a snapshot just written to the location.
  void wrote_snapshot(const std::filesystem::path& location, const Json& snapshot);
  // read_curve(database, since), queried again only when the database changed.
  std::shared_ptr<const Json> curve(const std::filesystem::path& database, int64_t since);

 private:
  struct Identity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified_ns = 0;
    uint32_t change_counter = 0;  // databases only
    bool exists = false;
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    Identity identity;
    int64_t since = 0;  // curves only
    std::shared_ptr<const Json> value;
  };

  static Identity identity_of(const std::filesystem::path& path, bool database = false);
  void bound();  // REQUIRES: mutex_ held

  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> snapshots_;  // guarded by mutex_
  std::map<std::filesystem::path, Entry> curves_;     // guarded by mutex_
};

}  // namespace harbrook::monitor
