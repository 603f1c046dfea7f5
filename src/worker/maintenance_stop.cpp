#include "worker/maintenance_stop.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/roots.h"
#include "engine/engine_context.h"

namespace harbrook::worker {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEngineChanged = "引擎已发生变化，请刷新后操作";
constexpr const char* kAlreadyStopped = "该账户引擎已经停止";
constexpr const char* kBadPid = "引擎进程编号无效，无法停止";

fs::path stop_request_path(const fs::path& root) { return root / "runtime" / "stop-request.json"; }
fs::path telemetry_path(const fs::path& root) { return root / "runtime" / "telemetry.json"; }

double number_or_zero(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

std::string text_or_empty(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The telemetry's pid when it is an integer greater than 1.
std::optional<int> valid_pid(const Json& telemetry) {
  if (!telemetry.is_object()) return std::nullopt;
  auto it = telemetry.find("pid");
  if (it == telemetry.end() || !it->is_number_integer()) return std::nullopt;
  const long long pid = it->get<long long>();
  if (pid <= 1 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<int>(pid);
}

bool has_capability(const Json& telemetry, const char* name) {
  if (!telemetry.is_object() || !telemetry.contains("capabilities") || !telemetry["capabilities"].is_array()) {
    return false;
  }
  for (const Json& c : telemetry["capabilities"]) {
    if (c.is_string() && c.get<std::string>() == name) return true;
  }
  return false;
}

// The system call numbers of pidfd_open and pidfd_send_signal are the same on
// every Linux architecture; older C library headers may lack their names.
#if defined(__linux__)
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#endif

class RealProcessControl : public ProcessControl {
 public:
  // Asked of the running kernel, not of the headers the program was built
  // with: a kernel before 5.3 answers ENOSYS.
  bool supports_pidfd() const override {
#if defined(__linux__)
    const long fd = syscall(SYS_pidfd_open, static_cast<long>(::getpid()), 0L);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    return errno != ENOSYS;
#else
    return false;
#endif
  }
  int open_pidfd(int pid) override {
#if defined(__linux__)
    const long fd = syscall(SYS_pidfd_open, static_cast<long>(pid), 0L);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
  }
  void send_sigint(int pidfd) override {
#if defined(__linux__)
    if (syscall(SYS_pidfd_send_signal, static_cast<long>(pidfd), static_cast<long>(SIGINT), nullptr, 0L) != 0) {
      throw std::system_error(errno, std::generic_category(), "pidfd_send_signal");
    }
#else
    (void)pidfd;
    throw std::system_error(ENOSYS, std::generic_category(), "pidfd_send_signal");
#endif
  }
  void close_pidfd(int pidfd) override {
    if (pidfd >= 0) ::close(pidfd);
  }
  std::optional<unsigned> proc_owner(int pid) override {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_uid);
  }
  std::optional<fs::path> proc_cwd(int pid) override {
    std::error_code ec;
    fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec) return std::nullopt;
    fs::path resolved = fs::weakly_canonical(cwd, ec);
    return ec ? cwd : resolved;
  }
  std::optional<std::vector<std::string>> proc_cmdline(int pid) override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string bytes = buffer.str();
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    std::vector<std::string> args;
    if (bytes.empty()) return args;
    size_t start = 0;
    while (true) {
      const size_t end = bytes.find('\0', start);
      args.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return args;
  }
  unsigned current_uid() override { return static_cast<unsigned>(::getuid()); }
  // The state letter follows the command name's closing bracket in
  // /proc/<pid>/stat: Z for a zombie, X for a process being reaped.
  bool process_ended(int pid) override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string line;
    std::getline(in, line);
    const size_t bracket = line.rfind(')');
    if (bracket == std::string::npos || bracket + 2 >= line.size()) return false;
    const char state = line[bracket + 2];
    return state == 'Z' || state == 'X';
  }
};

}  // namespace

ProcessControl& real_process_control() {
  static RealProcessControl control;
  return control;
}

namespace {

// The stored request (null when there is none). A file that cannot be read or
// parsed leaves open whether a stop was asked for: `message` names the file and
// what to do, the reader's detail follows, and the file stays as it is.
Json read_stop_request(const fs::path& account_root, const char* message) {
  try {
    return read_json(stop_request_path(account_root), Json());
  } catch (const std::exception& e) {
    throw ConflictError(std::string(message) + "（" + e.what() + "）");
  }
}

bool pending_for(const Json& request, const Json& telemetry) {
  if (!request.is_object()) return false;
  const std::string engine_id = text_or_empty(telemetry, "engine_id");
  return !engine_id.empty() && text_or_empty(request, "engine_id") == engine_id &&
         text_or_empty(request, "status") == "requested" && number_or_zero(request, "expires") > epoch_seconds();
}

}  // namespace

bool pending_stop(const fs::path& account_root, const Json& telemetry) {
  return pending_for(read_stop_request(account_root, kUnreadableStopRequest), telemetry);
}

void check_maintenance_stop(const fs::path& account_root, const Json& telemetry) {
  // The worker cannot tell whether it was asked to stop, so it stops.
  if (pending_for(read_stop_request(account_root, kUnreadableStopRequestWorker), telemetry)) throw MaintenanceStop();
}

void validate_legacy_process(const fs::path& account_root, const Json& telemetry, ProcessControl& control) {
  const std::optional<int> pid = valid_pid(telemetry);
  if (!pid) throw ConflictError(kBadPid);
  const auto owner = control.proc_owner(*pid);
  if (!owner || *owner != control.current_uid()) throw ConflictError("进程不属于当前服务用户，拒绝停止");
  const auto cwd = control.proc_cwd(*pid);
  if (!cwd || resolved_path(*cwd) != resolved_path(account_root)) {
    throw ConflictError("进程不属于当前交易账户，拒绝停止");
  }
  const auto args = control.proc_cmdline(*pid);
  const std::string mode = text_or_empty(telemetry, "mode");
  if (!args || args->size() != 4 || (*args)[0].empty() ||
      resolved_path((*args)[1]) != resolved_path(code_root() / kLegacyWorkerScript) || (*args)[2] != "--mode" ||
      mode.empty() || (*args)[3] != mode) {
    throw ConflictError("进程不是预期的交易引擎，拒绝停止");
  }
  const Json again = read_json(telemetry_path(account_root), Json::object());
  if (valid_pid(again) != pid || text_or_empty(again, "engine_id") != text_or_empty(telemetry, "engine_id")) {
    throw ConflictError(kEngineChanged);
  }
}

Json request_engine_stop(const fs::path& account_root, const Json& engine_id, ProcessControl& control) {
  LockScope guard(account_root / "runtime" / "stop-control.lock");
  const Json telemetry = read_json(telemetry_path(account_root), Json::object());
  const std::string current = text_or_empty(telemetry, "engine_id");
  if (!engine_id.is_string() || engine_id.get<std::string>().empty() || engine_id.get<std::string>() != current) {
    throw ConflictError(kEngineChanged);
  }
  if (!worker_running(account_root)) return Json{{"stopped", true}, {"message", kAlreadyStopped}};
  if (pending_stop(account_root, telemetry)) {
    return Json{{"stopped", false}, {"message", "停止请求正在处理，请等待引擎退出"}};
  }
  if (epoch_seconds() - number_or_zero(telemetry, "heartbeat") > 60) {
    throw ConflictError("引擎心跳过期，无法确认状态，请先检查服务器");
  }

  const bool cooperative = has_capability(telemetry, "cooperative_stop_v1");
  int pidfd = -1;
  if (!cooperative) {
    if (!control.supports_pidfd()) throw ConflictError("此系统的旧版引擎需从原终端退出；新版支持网页维护停止");
    const std::optional<int> pid = valid_pid(telemetry);
    if (!pid) throw ConflictError(kBadPid);
    pidfd = control.open_pidfd(*pid);
    if (pidfd < 0) {
      if (!worker_running(account_root)) return Json{{"stopped", true}, {"message", kAlreadyStopped}};
      throw ConflictError("无法确认旧版引擎进程，请刷新后重试");
    }
    // A process that has just ended still has a descriptor (a zombie until
    // its parent reaps it), but nothing left to check or to interrupt.
    if (control.process_ended(*pid)) {
      control.close_pidfd(pidfd);
      return Json{{"stopped", true}, {"message", kAlreadyStopped}};
    }
  }

  const double now = epoch_seconds();
  Json request = Json::object();
  request["engine_id"] = current;
  request["pid"] = telemetry.contains("pid") ? telemetry["pid"] : Json();
  request["at"] = now;
  request["expires"] = now + 300;
  request["status"] = "requested";
  request["method"] = cooperative ? "cooperative" : "legacy_interrupt";

  auto mark_failed = [&] {
    control.close_pidfd(pidfd);
    request["status"] = "failed";
    try {
      atomic_json(stop_request_path(account_root), request);
    } catch (...) {
      // The original error is the one worth reporting.
    }
  };
  if (!cooperative) {
    try {
      validate_legacy_process(account_root, telemetry, control);
    } catch (...) {
      // Ended while it was examined: its /proc entries failed the checks.
      if (control.process_ended(*valid_pid(telemetry))) {
        control.close_pidfd(pidfd);
        return Json{{"stopped", true}, {"message", kAlreadyStopped}};
      }
      mark_failed();
      throw;
    }
  }
  try {
    atomic_json(stop_request_path(account_root), request);
    if (!cooperative) control.send_sigint(pidfd);
  } catch (...) {
    mark_failed();
    throw;
  }
  control.close_pidfd(pidfd);
  return Json{{"stopped", false},
              {"method", request["method"]},
              {"message", "已请求停止当前账户引擎，请等待状态变为“已停止”；不会自动重启、撤单或平仓。"}};
}

}  // namespace harbrook::worker
