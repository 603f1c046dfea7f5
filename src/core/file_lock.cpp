#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/errors.h"
#include "core/roots.h"

namespace harbrook {

FileLock::FileLock(std::filesystem::path path) : path_(std::move(path)) {}

FileLock::~FileLock() { release(); }

void FileLock::acquire() {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path_.string());
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_size == 0) ok = ::write(fd, "0", 1) == 1;
  if (ok) ok = ::lseek(fd, 0, SEEK_SET) == 0;
  if (ok) ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!ok) {
    ::close(fd);
    throw BusyError();
  }
  fd_ = fd;
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  ::lseek(fd_, 0, SEEK_SET);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool worker_running(const std::filesystem::path& account_root) {
  FileLock lock(account_root / "runtime" / "worker.lock");
  try {
    lock.acquire();
  } catch (const BusyError&) {
    return true;
  }
  lock.release();
  return false;
}

bool worker_running() { return worker_running(account_root()); }

}  // namespace harbrook
