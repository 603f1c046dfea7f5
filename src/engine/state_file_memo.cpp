#include "engine/state_file_memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/documents.h"
#include "core/errors.h"

namespace harbrook {
namespace {

// The file's bytes into `out`; false when it does not exist.
bool read_bytes(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), path.string());
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw std::system_error(EISDIR, std::generic_category(), path.string());
  }
  out.clear();
  out.reserve(static_cast<size_t>(info.st_size) + 1);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path.string());
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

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
  std::string bytes;
  if (!read_bytes(path_, bytes)) {
    forget();
    *document_ = Json::object();
    editing_ = true;
    return *document_;
  }
  if (!known_ || bytes != text_) {
    forget();
    try {
      *document_ = parse_json(bytes);
    } catch (const JsonError& e) {
      // Same text as read_json: the caller shows it as it is.
      throw JsonError(path_.string() + ": " + e.what());
    }
    ++parses_;
    text_ = std::move(bytes);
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
