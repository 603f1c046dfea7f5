#pragma once
// FileLock: a cross-process lock file that never waits.
//
// The file holds one byte, '0', written when it is found empty; it is never
// deleted. acquire() takes an exclusive flock without blocking and throws
// BusyError ("进程或配置文件正在使用中，请稍后重试") when anyone else holds it — also
// another FileLock of this same process (the lock is not re-entrant). The lock
// is dropped by release(), by the destructor, and by the OS when the process dies.
// Errors creating or opening the file propagate as std::filesystem/system errors.
//
// Not thread-safe per object; distinct objects may be used from any thread.

#include <filesystem>

namespace harbrook {

class FileLock {
 public:
  explicit FileLock(std::filesystem::path path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // REQUIRES: not held by this object.
  void acquire();
  // Harmless when nothing is held.
  void release() noexcept;
  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Scope guard: acquires on construction, releases on destruction.
class LockScope {
 public:
  explicit LockScope(const std::filesystem::path& path) : lock_(path) { lock_.acquire(); }
  FileLock& lock() { return lock_; }

 private:
  FileLock lock_;
};

// True when <root>/runtime/worker.lock is held by anyone (the worker, or the
// console during enrolment or account deletion). Creates runtime/ and the lock
// file when absent.
bool worker_running(const std::filesystem::path& account_root);
bool worker_running();  // the process's account root

}  // namespace harbrook
