#pragma once
// Parsed account-root documents kept while their file is unchanged, for the
// routes the pages poll. A version of a file is its device, inode, size and
// modification time, taken from the descriptor the bytes are read through:
// every writer replaces these documents atomically (a new inode), so a version
// read once is reused until the file is replaced, and an entry is never paired
// with bytes of another version.
//
// DocumentMemo<T> builds a T from a file's bytes (`build` may throw; nothing is
// kept then) and hands out shared, immutable values. A missing file gives
// null. At most kMaxEntries paths are kept; beyond that the memo starts over.
// Thread-safe; `build` runs outside the lock.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace harbrook::console {

struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

// The file's bytes and their version; false when the file does not exist.
// Other failures raise std::system_error.
bool read_versioned(const std::filesystem::path& path, std::string& bytes, FileVersion& version);

template <class T>
class DocumentMemo {
 public:
  static constexpr size_t kMaxEntries = 256;
  using Build = std::function<T(const std::string& bytes)>;

  std::shared_ptr<const T> get(const std::filesystem::path& path, const Build& build) {
    std::string bytes;
    FileVersion version;
    if (!read_versioned(path, bytes, version)) return nullptr;
    const std::string key = path.string();
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.version == version) return it->second.value;
    }
    auto value = std::make_shared<const T>(build(bytes));
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = Entry{version, value};
    return value;
  }

 private:
  struct Entry {
    FileVersion version;
    std::shared_ptr<const T> value;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace harbrook::console
