#include "core/documents.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/errors.h"
#include "core/random.h"

namespace harbrook {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::string& text, const std::string& name) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(name);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the rename itself has already happened
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_errno(path.string());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), path.string());
  }
  // A directory opens like a file but reads as nothing, which would be
  // reported as an empty document; name the real problem instead.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw std::system_error(EISDIR, std::generic_category(), path.string());
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size) + 1);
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
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Json parse_document(const std::filesystem::path& path, std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JsonError& e) {
    // The reader's callers show this text as it is (a worker's failure, a
    // console answer): say which file is damaged.
    throw JsonError(path.string() + ": " + e.what());
  }
}

Json read_json(const std::filesystem::path& path) { return read_json(path, Json()); }

Json read_json(const std::filesystem::path& path, const Json& fallback) {
  const std::optional<std::string> bytes = read_file_bytes(path);
  return bytes ? parse_document(path, *bytes) : fallback;
}

void atomic_write_text(const std::filesystem::path& path, const std::string& text, Sync sync) {
  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(dir);
  std::filesystem::path tmp = dir / (path.filename().string() + "." + random_hex(16) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(tmp.string());
  try {
    write_all(fd, text, tmp.string());
    if (sync == Sync::kYes && ::fsync(fd) != 0) throw_errno(tmp.string());
    if (::close(fd) != 0) {
      fd = -1;
      throw_errno(tmp.string());
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (sync == Sync::kYes) sync_directory(dir);
}

void atomic_json(const std::filesystem::path& path, const Json& value, Sync sync) {
  // Forming the text first means a non-finite number fails before any file exists.
  atomic_write_text(path, write_json(value), sync);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string signature(const Json& value) { return sha256_hex(canonical_json(value)); }

}  // namespace harbrook
