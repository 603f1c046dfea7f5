// The worker as the console starts it: `Harbrook --worker --mode demo` in an
// account root, talking to the loopback simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/file_lock.h"
#include "core/json.h"
#include "engine/engine_context.h"
#include "engine/engine_fixture.h"
#include "simulator/simulator.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/worker/worker_root.h"
#include "worker/maintenance_stop.h"

namespace harbrook::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harbrook::testing::Child;
using harbrook::testing::eventually;
using harbrook::testing::ProcessOptions;
using harbrook::testing::TempDir;

// Each test runs the real worker as a child process against a simulator living in the test
// process, then judges it from outside: exit status, the telemetry file, the files in the account
// root and the requests the simulator recorded. SetUp starts the simulator first and then fills
// the temporary root with one contract's configuration. It leaves the credentials out, so a test
// that needs them saves them before it launches the worker. Starts that must fail run to their end
// through run_process. The others hold a Child, wait for the running phase and end it with SIGINT
// or a stop request.
class WorkerProcessTest : public ::testing::Test {
 protected:
  TempDir dir;
  okxsim::Simulator sim;

  void SetUp() override {
    sim.start();
    harbrook::testing::prepare_account_root(dir.path());
    Json config = Json::object();
    config["symbol_delay"] = 0.1;
    config["symbols"][okxsim::kSeedSwap] = harbrook::testing::sample_config();
    atomic_json(dir / "orvo.json", config);
  }
  void save_demo_credentials() { harbrook::testing::save_demo_credentials(dir.path()); }
  ProcessOptions options() const { return harbrook::testing::worker_options(dir.path(), sim.base_url()); }
  static std::vector<std::string> argv() { return harbrook::testing::worker_argv(); }
  Json telemetry() const { return harbrook::testing::read_telemetry(dir.path()); }
  // Waits rather than samples: true as soon as the telemetry shows the running phase, false once
  // eventually gives up. Telemetry without a phase reads as "" and keeps the wait going.
  bool running() const {
    return eventually([&] { return telemetry().value("phase", "") == "running"; });
  }
};

// A start that fails in an orderly way still exits with 0. The reason is in the telemetry, so the
// phase and error fields are what tell it from a normal stop.
TEST_F(WorkerProcessTest, MissingCredentialsFailTheStart) {
  const auto result = harbrook::testing::run_process(argv(), options());
  EXPECT_EQ(result.status, 0) << result.err;
  const Json t = telemetry();
  EXPECT_EQ(t["phase"], "failed");
  EXPECT_EQ(t["error"], "缺少对应环境的交易所凭据");
  EXPECT_EQ(t["symbols"], Json::object());
  // The engine id is already assigned when the start fails, so even this telemetry can be tied to
  // one run.
  EXPECT_EQ(t["engine_id"].get<std::string>().size(), 24u);
  EXPECT_FALSE(worker_running(dir.path()));
}

TEST_F(WorkerProcessTest, NetPositionModeIsRefused) {
  save_demo_credentials();
  sim.set_pos_mode(okxsim::kDemoAccount, "net_mode");
  const auto result = harbrook::testing::run_process(argv(), options());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(telemetry()["phase"], "failed");
  EXPECT_EQ(telemetry()["error"], "当前策略要求双向持仓模式（long_short_mode），请先在 OKX 核对账户模式");
  // The simulator counts a call before it checks it, so zero means that no order was even
  // attempted, not just that none was accepted.
  EXPECT_EQ(sim.call_count("place_order"), 0);
}

TEST_F(WorkerProcessTest, ExchangeAddressOffThisMachineInEnvIsRefusedBeforeAnyRequest) {
  save_demo_credentials();
  // One line in the account's .env. 0.0.0.0 reaches this machine's listeners,
  // the simulator's too, yet it is not a loopback address.
  harbrook::testing::write_file(dir / ".env",
                                "HARBROOK_OKX_BASE_URL=http://0.0.0.0:" + std::to_string(sim.port()) + "\n");
  ProcessOptions o = options();
  // The variable is dropped from the child's environment, so the address under test comes from the
  // .env line and not from the simulator address that options() passes.
  o.env["HARBROOK_OKX_BASE_URL"] = std::nullopt;
  o.timeout = 20s;  // refused at once; a worker that ran would be ended here
  const auto result = harbrook::testing::run_process(argv(), o);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(telemetry()["phase"], "failed");
  EXPECT_EQ(telemetry()["error"], "HARBROOK_OKX_BASE_URL 只允许本机回环地址（127.0.0.0/8、::1、localhost）");
  // The full request log also holds public calls and refused ones, so an empty log is a stronger
  // check than counting a single operation.
  EXPECT_TRUE(sim.requests().empty()) << "nothing was sent";
}

// The exchange's rate limit on the account-mode read and an unreadable body
// on the instruments read at start: the worker waits, saying so in its
// telemetry, and starts.
TEST_F(WorkerProcessTest, PassingFailuresOfTheStartUpReadsAreRiddenOut) {
  save_demo_credentials();
  okxsim::Fault limited;
  limited.code = "50011";
  limited.msg = "Too Many Requests";
  limited.http_status = 429;
  // The client itself sends a rate-limited request three times before it
  // gives up, so the refusal lasts for all three sends of the first read.
  limited.times = 3;
  sim.inject_fault("account_config", limited);
  okxsim::Fault broken;
  broken.kind = okxsim::Fault::Kind::kMalformedBody;
  sim.inject_fault("instruments", broken);

  Child worker(argv(), options());
  ASSERT_TRUE(eventually([&] {
    const Json t = telemetry();
    return t.value("phase", "") == "starting" &&
           t.value("error", "") ==
               "读取账户模式失败，OKX code=50011，请核对对应环境的 API 权限及网络；2 秒后第 1 次重试（最多 5 次），仍失败则停止启动";
  })) << telemetry().dump();
  ASSERT_TRUE(running()) << telemetry().dump();
  EXPECT_EQ(sim.call_count("account_config"), 4);
  EXPECT_EQ(sim.call_count("instruments"), 2);
  worker.signal(SIGINT);
  ASSERT_TRUE(worker.wait(10s).has_value());
  EXPECT_EQ(telemetry()["phase"], "stopped");
}

TEST_F(WorkerProcessTest, RunsGatesContractsAndStopsOnSigint) {
  save_demo_credentials();
  Child worker(argv(), options());
  ASSERT_TRUE(running()) << telemetry().dump();
  // The running phase can show before the contract has its row, so the row gets its own wait. The
  // snapshot taken next is also the reference for the second worker's check below.
  ASSERT_TRUE(eventually([&] { return telemetry()["symbols"].contains(okxsim::kSeedSwap); }));
  const Json t = telemetry();
  EXPECT_EQ(t["mode"], "demo");
  EXPECT_EQ(t["pid"], worker.pid());
  // Two price decimals are finer than this contract's tick of 0.1: the gate
  // blocks it before any order.
  EXPECT_EQ(t["symbols"][okxsim::kSeedSwap]["error"], "BTC-USDT-SWAP 价格精度不匹配 tickSz=0.1");
  EXPECT_EQ(t["symbols"][okxsim::kSeedSwap]["startup_blocked"], true);
  EXPECT_NE(t["error"].get<std::string>().find("交易对异常：BTC-USDT-SWAP"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return telemetry().contains("cycle_seconds"); }));
  EXPECT_TRUE(telemetry()["account"].is_object()) << telemetry()["account_error"];

  // A second worker on the same root leaves the first one alone.
  const auto second = harbrook::testing::run_process(argv(), options());
  // Unlike a failed start, losing the root to a running worker gives a non-zero status and a
  // message on stderr. The telemetry belongs to the first worker, and its engine id and pid must
  // stay as they were.
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("进程或配置文件正在使用中，请稍后重试"), std::string::npos);
  EXPECT_EQ(telemetry()["engine_id"], t["engine_id"]);
  EXPECT_EQ(telemetry()["pid"], worker.pid());

  worker.signal(SIGINT);
  auto ended = worker.wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
  EXPECT_EQ(telemetry()["phase"], "stopped");
  EXPECT_EQ(telemetry()["error"], "交易引擎已退出；请在交易所核对现有仓位及委托");
  EXPECT_FALSE(worker_running(dir.path()));
  EXPECT_EQ(sim.call_count("place_order"), 0);
  EXPECT_EQ(sim.call_count("cancel_order"), 0);
}

// What a service manager sends at shutdown ends the worker as SIGINT does.
TEST_F(WorkerProcessTest, SigtermStopsLikeSigint) {
  save_demo_credentials();
  Child worker(argv(), options());
  ASSERT_TRUE(running()) << telemetry().dump();
  worker.signal(SIGTERM);
  auto ended = worker.wait(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
  EXPECT_EQ(telemetry()["phase"], "stopped");
  EXPECT_EQ(telemetry()["error"], "交易引擎已退出；请在交易所核对现有仓位及委托");
  EXPECT_FALSE(worker_running(dir.path()));
}

TEST_F(WorkerProcessTest, ReleaseCommandAppliesOnlyForThisEngine) {
  save_demo_credentials();
  Json state = Json::object();
  state["symbol_states"][okxsim::kSeedSwap] =
      parse_json(R"({"in_position": false, "layer_idx": -1, "stop_trade_blocked": true, "kdjgd": 1, "kdjgu": 2})");
  atomic_json(harbrook::testing::demo_state_path(dir.path()), state);
  Child worker(argv(), options());
  ASSERT_TRUE(running());
  const std::string engine_id = telemetry()["engine_id"];
  const fs::path commands = dir / "runtime" / "commands.json";
  const auto record = [&] {
    return read_json(harbrook::testing::demo_state_path(dir.path()))["symbol_states"][okxsim::kSeedSwap];
  };
  // The worker holds the lock briefly at the top of every loop: a busy lock is
  // tried again.
  const auto queue = [&](const Json& list) {
    ASSERT_TRUE(eventually([&] { return harbrook::testing::try_queue_commands(dir.path(), list); }));
  };

  // A release meant for an earlier run of the engine is not applied; the
  // telemetry says so, for the console to show.
  Json earlier = Json::array();
  const double asked = epoch_seconds();
  earlier.push_back(Json{{"id", "2"}, {"symbol", okxsim::kSeedSwap}, {"at", asked}, {"engine_id", "0123456789abcdef01234567"}});
  queue(earlier);
  ASSERT_TRUE(eventually([&] { return read_json(commands) == Json::array(); }));
  EXPECT_EQ(record()["stop_trade_blocked"], true);
  ASSERT_TRUE(eventually([&] { return telemetry().value("release_notices", Json::array()).size() == 1; }));
  EXPECT_EQ(telemetry()["release_notices"][0]["symbol"], okxsim::kSeedSwap);
  EXPECT_EQ(telemetry()["release_notices"][0]["at"], asked);

  // One for this run applies however long ago it was asked.
  Json waited = Json::array();
  waited.push_back(Json{{"id", "3"}, {"symbol", okxsim::kSeedSwap}, {"at", epoch_seconds() - 120}, {"engine_id", engine_id}});
  queue(waited);
  ASSERT_TRUE(eventually([&] { return read_json(commands) == Json::array(); }));
  EXPECT_EQ(record()["stop_trade_blocked"], false);
  EXPECT_NE(harbrook::testing::read_file(dir / "logs" / "orvo.log").find("操作者已明确解除风控锁"), std::string::npos);
  worker.signal(SIGINT);
  ASSERT_TRUE(worker.wait(10s).has_value());
}

TEST_F(WorkerProcessTest, CooperativeStopEndsBeforeTheNextContract) {
  save_demo_credentials();
  Child worker(argv(), options());
  ASSERT_TRUE(running());
  // The request names the engine id from the telemetry, so it is aimed at this run and not just at
  // the root.
  const Json answer = request_engine_stop(dir.path(), telemetry()["engine_id"]);
  EXPECT_EQ(answer["method"], "cooperative");
  auto ended = worker.wait(15s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
  EXPECT_EQ(telemetry()["phase"], "stopped");
  EXPECT_EQ(telemetry()["error"], "已按维护请求停止；交易所已有仓位及挂单保留，策略管理已暂停");
  EXPECT_FALSE(worker_running(dir.path()));
  // The request file still says "requested" after the worker has gone. Completion shows in the
  // telemetry phase and the exit, not in this status.
  EXPECT_EQ(read_json(dir / "runtime" / "stop-request.json")["status"], "requested");
}

}  // namespace
}  // namespace harbrook::worker
