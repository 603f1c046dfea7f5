#include "worker/maintenance_stop.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "core/roots.h"
#include "engine/engine_context.h"
#include "testing/temp_dir.h"

namespace harbrook::worker {
namespace {

using harbrook::testing::TempDir;

// Stands in for /proc and the process file descriptors of an older worker.
class FakeProcesses : public ProcessControl {
 public:
  bool pidfd = true;
  bool openable = true;
  unsigned owner = 1000;
  std::filesystem::path cwd;
  std::vector<std::string> cmdline;
  int signals = 0;
  int closed = 0;

  bool supports_pidfd() const override { return pidfd; }
  int open_pidfd(int) override { return openable ? 42 : -1; }
  void send_sigint(int) override { ++signals; }
  void close_pidfd(int fd) override { closed += fd >= 0 ? 1 : 0; }
  std::optional<unsigned> proc_owner(int) override { return owner; }
  std::optional<std::filesystem::path> proc_cwd(int) override { return cwd; }
  std::optional<std::vector<std::string>> proc_cmdline(int) override { return cmdline; }
  unsigned current_uid() override { return 1000; }
  bool process_ended(int) override { return ended; }
  bool ended = false;
};

class MaintenanceStopTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeProcesses processes;
  std::unique_ptr<FileLock> worker_lock;

  void SetUp() override {
    processes.cwd = dir.path();
    processes.cmdline = {"/usr/bin/python3", (code_root() / kLegacyWorkerScript).string(), "--mode", "demo"};
  }
  Json telemetry(bool cooperative, double heartbeat_age = 0) {
    Json t = parse_json(R"({"mode": "demo", "engine_id": "aaaaaaaaaaaaaaaaaaaaaaaa", "pid": 4242})");
    t["capabilities"] = cooperative ? parse_json(R"(["cooperative_stop_v1"])") : Json::array();
    t["heartbeat"] = epoch_seconds() - heartbeat_age;
    atomic_json(dir / "runtime" / "telemetry.json", t);
    return t;
  }
  void hold_worker_lock() {
    worker_lock = std::make_unique<FileLock>(dir / "runtime" / "worker.lock");
    worker_lock->acquire();
  }
  Json request() { return read_json(dir / "runtime" / "stop-request.json"); }
  std::string refusal(const Json& engine_id) {
    try {
      request_engine_stop(dir.path(), engine_id, processes);
    } catch (const ConflictError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(MaintenanceStopTest, CooperativeRequestIsPendingOnlyForItsEngine) {
  const Json t = telemetry(true);
  hold_worker_lock();
  const Json answer = request_engine_stop(dir.path(), t["engine_id"], processes);
  EXPECT_EQ(answer["stopped"], false);
  EXPECT_EQ(answer["method"], "cooperative");
  EXPECT_EQ(answer["message"], "已请求停止当前账户引擎，请等待状态变为“已停止”；不会自动重启、撤单或平仓。");
  EXPECT_EQ(request()["status"], "requested");
  EXPECT_TRUE(pending_stop(dir.path(), t));
  EXPECT_THROW(check_maintenance_stop(dir.path(), t), MaintenanceStop);
  Json other = t;
  other["engine_id"] = "bbbbbbbbbbbbbbbbbbbbbbbb";
  EXPECT_FALSE(pending_stop(dir.path(), other));
  EXPECT_EQ(processes.signals, 0);

  const std::string before = harbrook::testing::read_file(dir / "runtime" / "stop-request.json");
  const Json again = request_engine_stop(dir.path(), t["engine_id"], processes);
  EXPECT_EQ(again["message"], "停止请求正在处理，请等待引擎退出");
  EXPECT_EQ(harbrook::testing::read_file(dir / "runtime" / "stop-request.json"), before);
}

TEST_F(MaintenanceStopTest, ExpiredOrFailedRequestIsNotPending) {
  const Json t = telemetry(true);
  Json r = parse_json(R"({"engine_id": "aaaaaaaaaaaaaaaaaaaaaaaa", "status": "requested"})");
  r["expires"] = epoch_seconds() - 1;
  atomic_json(dir / "runtime" / "stop-request.json", r);
  EXPECT_FALSE(pending_stop(dir.path(), t));
  r["expires"] = epoch_seconds() + 100;
  r["status"] = "failed";
  atomic_json(dir / "runtime" / "stop-request.json", r);
  EXPECT_FALSE(pending_stop(dir.path(), t));
}

TEST_F(MaintenanceStopTest, UnreadableRequestStopsTheWorkerAndIsKept) {
  const Json t = telemetry(true);
  const auto path = dir / "runtime" / "stop-request.json";
  harbrook::testing::write_file(path, "{\"engine_id\": ");
  auto message_of = [](auto&& action) -> std::string {
    try {
      action();
    } catch (const ConflictError& e) {
      return e.what();
    }
    return "(no conflict)";
  };
  const std::string worker = message_of([&] { check_maintenance_stop(dir.path(), t); });
  EXPECT_EQ(worker.rfind(std::string(kUnreadableStopRequestWorker) + "（", 0), 0u) << worker;
  EXPECT_GT(worker.size(), std::string(kUnreadableStopRequestWorker).size() + 6) << "the reader's detail is kept";
  const std::string console = message_of([&] { pending_stop(dir.path(), t); });
  EXPECT_EQ(console.rfind(std::string(kUnreadableStopRequest) + "（", 0), 0u) << console;
  EXPECT_EQ(harbrook::testing::read_file(path), "{\"engine_id\": ");
}

TEST_F(MaintenanceStopTest, Refusals) {
  telemetry(true);
  EXPECT_EQ(refusal("bbbbbbbbbbbbbbbbbbbbbbbb"), "引擎已发生变化，请刷新后操作");
  EXPECT_EQ(refusal(""), "引擎已发生变化，请刷新后操作");
  EXPECT_EQ(refusal(7), "引擎已发生变化，请刷新后操作");

  // No worker holds the lock: already stopped, nothing written.
  const Json gone = request_engine_stop(dir.path(), "aaaaaaaaaaaaaaaaaaaaaaaa", processes);
  EXPECT_EQ(gone["stopped"], true);
  EXPECT_EQ(gone["message"], "该账户引擎已经停止");
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "stop-request.json"));

  hold_worker_lock();
  telemetry(true, 61);
  EXPECT_EQ(refusal("aaaaaaaaaaaaaaaaaaaaaaaa"), "引擎心跳过期，无法确认状态，请先检查服务器");
}

TEST_F(MaintenanceStopTest, LegacyWorkerIsInterruptedAfterIdentityChecks) {
  hold_worker_lock();
  telemetry(false);
  const Json answer = request_engine_stop(dir.path(), "aaaaaaaaaaaaaaaaaaaaaaaa", processes);
  EXPECT_EQ(answer["method"], "legacy_interrupt");
  EXPECT_EQ(processes.signals, 1);
  EXPECT_EQ(processes.closed, 1);
  EXPECT_EQ(request()["status"], "requested");
}

TEST_F(MaintenanceStopTest, LegacyWorkerOfAnotherIdentityIsRefusedAndMarkedFailed) {
  hold_worker_lock();
  static const struct {
    const char* name;
    std::function<void(FakeProcesses&)> change;
    const char* message;
  } cases[] = {
      {"fifth argument", [](FakeProcesses& p) { p.cmdline.push_back("--x"); }, "进程不是预期的交易引擎，拒绝停止"},
      {"other account root", [](FakeProcesses& p) { p.cwd = "/"; }, "进程不属于当前交易账户，拒绝停止"},
      {"other user", [](FakeProcesses& p) { p.owner = 0; }, "进程不属于当前服务用户，拒绝停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcesses saved = processes;
    c.change(processes);
    telemetry(false);
    std::filesystem::remove(dir / "runtime" / "stop-request.json");
    EXPECT_EQ(refusal("aaaaaaaaaaaaaaaaaaaaaaaa"), c.message);
    EXPECT_EQ(request()["status"], "failed");
    EXPECT_EQ(processes.signals, 0);
    processes = saved;
  }
}

TEST_F(MaintenanceStopTest, LegacyWorkerWithoutProcessDescriptors) {
  hold_worker_lock();
  telemetry(false);
  processes.pidfd = false;
  EXPECT_EQ(refusal("aaaaaaaaaaaaaaaaaaaaaaaa"), "此系统的旧版引擎需从原终端退出；新版支持网页维护停止");
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "stop-request.json"));
  processes.pidfd = true;
  processes.openable = false;
  EXPECT_EQ(refusal("aaaaaaaaaaaaaaaaaaaaaaaa"), "无法确认旧版引擎进程，请刷新后重试");
}

TEST_F(MaintenanceStopTest, AnOlderWorkerThatHasJustEndedCountsAsStopped) {
  // A child that has exited but is not reaped yet: a zombie, whose process
  // descriptor opens while /proc no longer shows its directory or command line.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  siginfo_t info {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  hold_worker_lock();  // the lock outlives the process (an heir holds it)
  Json t = telemetry(false);
  t["pid"] = child;
  atomic_json(dir / "runtime" / "telemetry.json", t);
  const Json answer = request_engine_stop(dir.path(), "aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(answer["stopped"], true);
  EXPECT_EQ(answer["message"], "该账户引擎已经停止");
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "stop-request.json"));
  waitpid(child, nullptr, 0);

  // The same answer when it ends between the descriptor and the checks.
  processes.ended = true;
  processes.cwd.clear();
  EXPECT_EQ(request_engine_stop(dir.path(), "aaaaaaaaaaaaaaaaaaaaaaaa", processes)["stopped"], true);
  EXPECT_EQ(processes.signals, 0);
  EXPECT_EQ(processes.closed, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "stop-request.json"));
}

TEST(ProcessDescriptorTest, AreThoseOfTheRunningKernel) {
  EXPECT_TRUE(real_process_control().supports_pidfd()) << "this kernel offers pidfd_open";
  // A child whose kernel answers pidfd_open with ENOSYS, as one before 5.3
  // does (a seccomp filter stands in for the older kernel).
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(2);
    }
    _exit(real_process_control().supports_pidfd() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "pidfd reported although the kernel answers ENOSYS";
}

}  // namespace
}  // namespace harbrook::worker
