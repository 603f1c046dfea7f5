#include "console/worker_registry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace harbrook::console {
namespace {

// True while the process has not ended; reaps it when it has.
bool still_running(pid_t pid) {
  int status = 0;
  pid_t result = ::waitpid(pid, &status, WNOHANG);
  if (result == 0) return true;
  if (result < 0 && errno == EINTR) return true;
  return false;  // exited (now reaped) or not a child of ours
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

void check(int code, const char* what) {
  if (code != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(code));
}

}  // namespace

void WorkerRegistry::add(const std::string& account_id, pid_t pid) {
  std::lock_guard lock(mutex_);
  handles_[account_id].push_back(pid);
}

bool WorkerRegistry::alive(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(account_id);
  if (it == handles_.end()) return false;
  std::erase_if(it->second, [](pid_t pid) { return !still_running(pid); });
  bool any = !it->second.empty();
  if (!any) handles_.erase(it);
  return any;
}

void WorkerRegistry::forget(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  handles_.erase(account_id);
}

std::vector<std::string> worker_environment(const std::vector<std::string>& base, const WorkerLaunch& launch) {
  std::vector<std::string> env;
  for (const std::string& entry : base) {
    if (starts_with(entry, "ORVO_ACCOUNT_ROOT=") || starts_with(entry, "ORVO_ACCOUNT_ID=") ||
        starts_with(entry, "ORVO_STATE_FILE=")) {
      continue;
    }
    if (launch.account_id != "default" && starts_with(entry, "OKX_")) continue;
    env.push_back(entry);
  }
  env.push_back("ORVO_ACCOUNT_ROOT=" + launch.account_root.string());
  env.push_back("ORVO_ACCOUNT_ID=" + launch.account_id);
  return env;
}

pid_t launch_worker(const WorkerLaunch& launch) {
  if (launch.executable.empty()) throw std::runtime_error("HARBROOK_EXECUTABLE is not set");
  std::vector<std::string> base;
  for (char** entry = environ; entry && *entry; ++entry) base.emplace_back(*entry);
  std::vector<std::string> env = worker_environment(base, launch);
  std::vector<std::string> args = {launch.executable.string(), "--worker", "--mode", launch.mode};

  std::filesystem::path runtime = launch.account_root / "runtime";
  std::filesystem::create_directories(runtime);
  const std::string log = (runtime / "worker-console.log").string();
  const std::string cwd = launch.account_root.string();

  FileActions actions;
  check(::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0), "stdin");
  check(::posix_spawn_file_actions_addopen(actions.get(), 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600),
        "worker-console.log");
  check(::posix_spawn_file_actions_adddup2(actions.get(), 1, 2), "stderr");
  check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3), "closefrom");
  check(::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str()), "chdir");
  SpawnAttributes attributes;
  check(::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF),
        "flags");
  sigset_t none;
  sigemptyset(&none);
  check(::posix_spawnattr_setsigmask(attributes.get(), &none), "sigmask");
  sigset_t defaults;
  sigfillset(&defaults);
  check(::posix_spawnattr_setsigdefault(attributes.get(), &defaults), "sigdefault");

  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  check(::posix_spawn(&pid, args[0].c_str(), actions.get(), attributes.get(), argv.data(), envp.data()),
        "cannot start the worker");
  return pid;
}

}  // namespace harbrook::console
