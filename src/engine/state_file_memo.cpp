#include "engine/state_file_memo.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/documents.h"

namespace harbrook {

StateFileMemo::StateFileMemo(std::filesystem::path path)
    : path_(std::move(path)), document_(std::make_unique<Json>()) {}

StateFileMemo::~StateFileMemo() = default;

void StateFileMemo::forget() {
  known_ = false;
  editing_ = false;
  text_.clear();
  *document_ = Json();
}

Json& StateFileMemo::read() {
  // A document handed out without being written since may differ from text_.
  if (editing_) forget();
  std::optional<std::string> bytes = read_file_bytes(path_);
  if (!bytes) {
    forget();
    *document_ = Json::object();
    editing_ = true;
    return *document_;
  }
  if (!known_ || *bytes != text_) {
    forget();
    *document_ = parse_document(path_, *bytes);
    ++parses_;
    text_ = std::move(*bytes);
    known_ = true;
  }
  editing_ = true;
  return *document_;
}

void StateFileMemo::write() {
  try {
    std::string text = write_json(*document_);
    atomic_write_text(path_, text);
    text_ = std::move(text);
    known_ = true;
    editing_ = false;
  } catch (...) {
    forget();
    throw;
  }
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
