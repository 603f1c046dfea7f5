#pragma once
// Worker processes this console launched, per trading account, and the launch
// itself.
//
// WorkerRegistry keeps the process ids of launched workers by account id. A
// handle is polled without blocking (waitpid with WNOHANG, which also reaps an
// exited worker); exited handles are dropped whenever an account is asked
// about. Thread-safe.
//
// launch_worker starts `<executable> --worker --mode <mode>` detached in a new
// session, in the account root, with ORVO_ACCOUNT_ROOT and ORVO_ACCOUNT_ID set,
// ORVO_STATE_FILE removed and, for every account but "default", every OKX_
// variable removed; standard input from /dev/null, output and errors appended
// to runtime/worker-console.log; no other descriptor of the console is
// inherited. Throws std::runtime_error when the process cannot be started.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace harbrook::console {

class WorkerRegistry {
 public:
  void add(const std::string& account_id, pid_t pid);
  // Drops the account's exited handles; true when one is still alive.
  bool alive(const std::string& account_id);
  // Forgets the account's handles (account deletion).
  void forget(const std::string& account_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<pid_t>> handles_;  // guarded by mutex_
};

struct WorkerLaunch {
  std::filesystem::path executable;
  std::filesystem::path account_root;
  std::string account_id;
  std::string mode;
};

// The worker's environment built from `base` (NAME=value entries).
std::vector<std::string> worker_environment(const std::vector<std::string>& base, const WorkerLaunch& launch);

pid_t launch_worker(const WorkerLaunch& launch);

}  // namespace harbrook::console
