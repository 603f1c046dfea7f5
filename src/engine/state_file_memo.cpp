#include "engine/state_file_memo.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

namespace harbrook {

StateFileMemo::StateFileMemo(std::filesystem::path path) : path_(std::move(path)) {}

bool StateFileMemo::identify(Identity& identity) const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modified_s = info.st_mtim.tv_sec;
  identity.modified_ns = info.st_mtim.tv_nsec;
  identity.changed_s = info.st_ctim.tv_sec;
  identity.changed_ns = info.st_ctim.tv_nsec;
  return true;
}

void StateFileMemo::refresh() {
  Identity now;
  if (!identify(now)) {
    known_ = false;
    document_.clear();
    return;
  }
  if (known_ && now == identity_) return;
  known_ = false;
  // read_file_bytes names a directory (EISDIR) and any failed read.
  const std::optional<std::string> bytes = read_file_bytes(path_);
  if (!bytes) {
    document_.clear();
    return;
  }
  const Json document = parse_document(path_, *bytes);
  ++parses_;
  if (document.is_object()) {
    document_.assign(document);
  } else {
    document_.clear();
  }
}

void StateFileMemo::save(const std::string& symbol, const Json& record, Sync sync) {
  std::string text;
  append_document_json(text, record, 2);  // JsonError before anything changed
  save_text(symbol, text, sync);
}

namespace {

// The part of a record's text before its closing `updated_at` member; empty
// when the record does not end with one (written elsewhere, say).
std::string_view before_save_time(std::string_view text) {
  constexpr std::string_view kMarker = "\"updated_at\": ";
  constexpr std::string_view kEnd = "\n    }";
  const size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos || text.size() < kEnd.size() ||
      text.substr(text.size() - kEnd.size()) != kEnd) {
    return {};
  }
  const std::string_view number = text.substr(at + kMarker.size(), text.size() - kEnd.size() - at - kMarker.size());
  if (number.empty() || number.find_first_not_of("0123456789.e+-") != std::string_view::npos) return {};
  return text.substr(0, at);
}

}  // namespace

void StateFileMemo::save_text(const std::string& symbol, std::string_view record_text, Sync sync) {
  if (known_) {
    // The file, as this process wrote it, already holds this record but for
    // the time of its save: writing it again would change nothing else.
    const std::string_view saved = before_save_time(document_.entry_text(symbol));
    if (!saved.empty() && saved == before_save_time(DocumentText::entry_text_of(symbol, record_text))) {
      ++skipped_;
      return;
    }
  }
  document_.set_entry_text(symbol, record_text);
  known_ = false;
  atomic_write_text(path_, document_.text(), sync);
  known_ = identify(identity_);
}

StateFileMemo& state_file_memo(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::unique_ptr<StateFileMemo>> registry;
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto& memo = registry[path];
  if (!memo) memo = std::make_unique<StateFileMemo>(path);
  return *memo;
}

}  // namespace harbrook
