#pragma once
// Maintenance stop: the console asks one worker instance (by engine_id) to stop
// managing its account, leaving every exchange position and order untouched.
//
// runtime/stop-request.json holds one request {engine_id, pid, at, expires,
// status, method}; runtime/stop-control.lock guards its creation. A stop is
// pending for a telemetry document when the request names the telemetry's
// engine_id, its status is "requested" and `expires` lies in the future.
//
//  pending_stop            true when a stop is pending for the telemetry; a
//                          file that cannot be read or parsed raises a
//                          ConflictError naming it (kUnreadableStopRequest)
//  check_maintenance_stop  throws MaintenanceStop when one is pending, and the
//                          ConflictError kUnreadableStopRequestWorker when the
//                          file cannot be read or parsed (the
//                          worker calls it before every loop and contract)
//  request_engine_stop     the console's side: cooperative request for a worker
//                          announcing cooperative_stop_v1, else (a kernel with
//                          pidfd) SIGINT through a process file descriptor after
//                          strict /proc identity checks; an older worker whose
//                          process has just ended counts as stopped. Returns
//                          {stopped, message[, method]}; refusals are
//                          ConflictErrors. The worker is never killed.
//  validate_legacy_process the identity checks of an older worker's process.
//
// Process access goes through ProcessControl so tests can stand in for /proc.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook::worker {

inline constexpr const char* kMaintenanceStopText = "操作者请求维护停止";
// A stop request file that cannot be read or parsed (the reader's detail
// follows in brackets): the console's refusal, and the worker's reason to end.
inline constexpr const char* kUnreadableStopRequest =
    "停止请求文件 runtime/stop-request.json 无法读取或格式无效，请检查该文件，确认无需停止后删除它再重试";
inline constexpr const char* kUnreadableStopRequestWorker =
    "停止请求文件 runtime/stop-request.json 无法读取或格式无效，引擎已停止以免错过停止请求；"
    "交易所已有仓位及挂单保留。请检查该文件，确认无需停止后删除它，再重新启动引擎";

// The worker's own signal to end cooperatively; neither a validation nor a
// conflict error.
class MaintenanceStop : public std::runtime_error {
 public:
  MaintenanceStop() : std::runtime_error(kMaintenanceStopText) {}
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Whether the running kernel offers pidfd_open / pidfd_send_signal.
  virtual bool supports_pidfd() const = 0;
  // A process file descriptor, or -1 when the process cannot be opened.
  virtual int open_pidfd(int pid) = 0;
  // Throws std::system_error when the signal cannot be sent.
  virtual void send_sigint(int pidfd) = 0;
  virtual void close_pidfd(int pidfd) = 0;
  // Owner uid of /proc/<pid>, its resolved cwd, its command-line arguments;
  // nullopt when unreadable.
  virtual std::optional<unsigned> proc_owner(int pid) = 0;
  virtual std::optional<std::filesystem::path> proc_cwd(int pid) = 0;
  virtual std::optional<std::vector<std::string>> proc_cmdline(int pid) = 0;
  virtual unsigned current_uid() = 0;
  // True when the process has ended: gone, or a zombie not yet reaped by its
  // parent (whose /proc entries no longer show a current directory or a
  // command line).
  virtual bool process_ended(int pid) = 0;
};

ProcessControl& real_process_control();

// Path, inside the code root, of the older release's worker script that a
// legacy worker ran, and the name the legacy command line must carry.
inline constexpr const char* kLegacyWorkerScript = "worker.py";

bool pending_stop(const std::filesystem::path& account_root, const Json& telemetry);
void check_maintenance_stop(const std::filesystem::path& account_root, const Json& telemetry);

Json request_engine_stop(const std::filesystem::path& account_root, const Json& engine_id,
                         ProcessControl& control = real_process_control());

void validate_legacy_process(const std::filesystem::path& account_root, const Json& telemetry,
                             ProcessControl& control = real_process_control());

}  // namespace harbrook::worker
