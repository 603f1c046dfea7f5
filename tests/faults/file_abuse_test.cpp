// The worker's shared files under abuse: orvo.json, the state file,
// runtime/commands.json and runtime/stop-request.json truncated, malformed, of
// the wrong type, or replaced while the worker runs. Whatever arrives, the
// worker reports a clear message, never rewrites or deletes a file it could not
// read, never crashes, and sends no order from a start it refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/file_lock.h"
#include "engine/engine_context.h"
#include "faults/worker_fixture.h"

namespace harbrook::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How a file is abused: its content, or a directory put in its place.
struct Abuse {
  const char* name;
  std::string content;
  bool directory = false;
};

std::ostream& operator<<(std::ostream& out, const Abuse& abuse) { return out << abuse.name; }

std::string truncated(const std::string& text) { return text.substr(0, text.size() / 2); }

// Puts the abused file in place; returns what must still be there afterwards.
void plant(const fs::path& path, const Abuse& abuse) {
  fs::remove_all(path);
  if (abuse.directory) {
    fs::create_directories(path / "inner");
  } else {
    write_file(path, abuse.content);
  }
}

void expect_untouched(const fs::path& path, const Abuse& abuse) {
  if (abuse.directory) {
    EXPECT_TRUE(fs::is_directory(path / "inner")) << abuse;
  } else {
    ASSERT_TRUE(fs::exists(path)) << abuse;
    EXPECT_EQ(read_file(path), abuse.content) << abuse;
  }
}

class FileAbuseTest : public WorkerFixture {
 protected:
  // Runs a worker that is expected to end by itself and checks the common
  // promises of a failed start.
  void expect_failed_start(const Abuse& abuse, const std::string& message) {
    const ProcessResult result = run_process(argv(), options());
    EXPECT_EQ(result.status, 0) << abuse << ": " << result.err;
    EXPECT_EQ(result.signal, 0) << abuse;
    const Json t = telemetry();
    EXPECT_EQ(t.value("phase", ""), "failed") << abuse;
    const std::string error = t.value("error", "");
    EXPECT_NE(error.find(message), std::string::npos) << abuse << ": " << error;
    EXPECT_EQ(t.value("symbols", Json()), Json::object()) << abuse;
    EXPECT_FALSE(worker_running(dir.path())) << abuse;
    EXPECT_EQ(leftover_temporaries(), std::vector<std::string>()) << abuse;
    EXPECT_EQ(sim.call_count("place_order"), 0) << abuse;
  }
};

TEST_F(FileAbuseTest, DamagedConfigurationFailsTheStartAndIsKept) {
  const std::string valid = write_json(config_with({okxsim::kSeedSwap}));
  const struct {
    Abuse abuse;
    const char* message;
  } cases[] = {
      {{"truncated", truncated(valid)}, "orvo.json: JSON 解析失败"},
      {{"empty", ""}, "orvo.json: JSON 解析失败"},
      {{"not json", "symbol_delay = 0.5\n"}, "orvo.json: JSON 解析失败"},
      {{"bad utf-8", "{\"symbol_delay\": 0.5, \"symbols\": {}, \"x\": \"\xff\xfe\"}"}, "orvo.json: JSON 解析失败"},
      {{"deep nesting", std::string(200000, '[') + std::string(200000, ']')}, "nesting deeper than 256 levels"},
      {{"array document", "[]"}, "交易对间隔应为 0.1 到 60 秒"},
      {{"NaN delay", "{\"symbol_delay\": NaN, \"symbols\": {}}"}, "交易对间隔应为 0.1 到 60 秒"},
      {{"symbols as list", "{\"symbol_delay\": 0.5, \"symbols\": [\"BTC-USDT-SWAP\"]}"}, "交易对配置必须为对象"},
      {{"contract as list", "{\"symbol_delay\": 0.5, \"symbols\": {\"BTC-USDT-SWAP\": []}}"},
       "交易开关必须为 true / false"},
      {{"directory", "", true}, "orvo.json: Is a directory"},
  };
  for (const auto& c : cases) {
    plant(dir / "orvo.json", c.abuse);
    expect_failed_start(c.abuse, c.message);
    expect_untouched(dir / "orvo.json", c.abuse);
  }
}

TEST_F(FileAbuseTest, DamagedStateFileRefusesTheContractsAndIsKept) {
  write_config(config_with({okxsim::kSeedSwap, okxsim::kSeedSwap2}));
  const std::string whole =
      R"({"symbol_states": {"BTC-USDT-SWAP": {"in_position": false, "layer_idx": -1, "kdjgd": 1, "kdjgu": 2}}})";
  const auto eth = [](const std::string& record) {
    return R"({"symbol_states": {"ETH-USDT-SWAP": )" + record + "}}";
  };
  static const char* const kNoTrader = "没有成功加载交易对";
  static const char* const kIncomplete = "部分交易对状态加载失败，禁止启动不完整的策略集合";
  // A damaged document stays byte for byte; a damaged record stays as it was
  // while the contracts that did load may write their own records beside it.
  const struct {
    Abuse abuse;
    const char* message;    // in the telemetry
    const char* logged;     // in logs/error.log
  } cases[] = {
      {{"truncated", truncated(whole)}, kNoTrader, "读取运行状态失败"},
      {{"empty", ""}, kNoTrader, "读取运行状态失败"},
      {{"deep nesting", R"({"symbol_states": )" + std::string(200000, '[')}, kNoTrader, "读取运行状态失败"},
      {{"array document", "[]"}, kNoTrader, "策略状态格式无效"},
      {{"states as list", R"({"symbol_states": []})"}, kNoTrader, "策略状态格式无效"},
      {{"record a number", eth("7")}, kIncomplete, "ETH-USDT-SWAP 策略状态格式无效"},
      {{"layer_idx text", eth(R"({"in_position": true, "layer_idx": "x"})")}, kIncomplete,
       "ETH-USDT-SWAP 保存的策略状态字段 layer_idx 格式无效"},
      {{"layer_idx beyond int",
        eth(R"({"in_position": true, "layer_idx": 4294967296, "fill_prices": [1.0], "layer_highs": [1.0]})")},
       kIncomplete, "ETH-USDT-SWAP 保存的策略状态字段 layer_idx 格式无效"},
      {{"parked cycles object", eth(R"({"parked_cycles": {"a": 1}})")}, kIncomplete, "轮次状态文件格式无效"},
      {{"incomplete guarded layers",
        eth(R"({"in_position": true, "layer_idx": 1, "fill_prices": [100.0], "layer_highs": [100.0],
                "parked_cycles": [{"ordId": "1"}]})")},
       kIncomplete, "ETH-USDT-SWAP 保存的分层状态不完整，禁止清空轮次并重开"},
      {{"directory", "", true}, kNoTrader, "读取运行状态失败"},
  };
  for (const auto& c : cases) {
    plant(state_path(), c.abuse);
    fs::remove(dir / "logs" / "error.log");
    expect_failed_start(c.abuse, c.message);
    if (c.message == kIncomplete) {
      EXPECT_EQ(read_json(state_path())["symbol_states"]["ETH-USDT-SWAP"],
                parse_json(c.abuse.content)["symbol_states"]["ETH-USDT-SWAP"])
          << c.abuse;
    } else {
      expect_untouched(state_path(), c.abuse);
    }
    EXPECT_NE(error_log().find(c.logged), std::string::npos) << c.abuse << ": " << error_log();
  }
}

// Replacing a file under a running worker, then putting a good one back.
class RunningWorkerAbuseTest : public FileAbuseTest {
 protected:
  void SetUp() override {
    FileAbuseTest::SetUp();
    if (!HasFatalFailure()) start_worker();
  }
  virtual void prepare() {}
  void start_worker() {
    prepare();
    worker_ = std::make_unique<Child>(argv(), options());
    ASSERT_TRUE(phase_is("running")) << telemetry().dump();
    engine_id_ = telemetry()["engine_id"].get<std::string>();
  }
  void TearDown() override {
    if (worker_) {
      worker_->signal(SIGINT);
      worker_->wait(15s);
    }
  }
  // The worker ended on its own (no signal, status 0) with phase failed.
  void expect_failed_exit(const std::string& abuse, const std::string& message) {
    auto ended = worker_->wait(20s);
    ASSERT_TRUE(ended.has_value()) << abuse << ": still running";
    worker_.reset();
    EXPECT_EQ(ended->status, 0) << abuse << ": " << ended->err;
    const Json t = telemetry();
    EXPECT_EQ(t.value("phase", ""), "failed") << abuse;
    const std::string error = t.value("error", "");
    EXPECT_NE(error.find(message), std::string::npos) << abuse << ": " << error;
    EXPECT_FALSE(worker_running(dir.path())) << abuse;
  }
  Json release_command() const {
    Json list = Json::array();
    list.push_back(Json{{"id", "0123456789abcdef01234567"},
                        {"symbol", okxsim::kSeedSwap},
                        {"at", epoch_seconds()},
                        {"engine_id", engine_id_}});
    return list;
  }

  std::unique_ptr<Child> worker_;
  std::string engine_id_;
};

TEST_F(RunningWorkerAbuseTest, ConfigurationReplacedByDamagedOnesKeepsTradersRunning) {
  static const Abuse cases[] = {
      {"truncated", R"({"symbol_delay": 0.1, "symbols": {"BTC-USDT-SWAP": {"entr)"},
      {"wrong type", R"({"symbol_delay": "fast", "symbols": {}})"},
      {"directory", "", true},
  };
  const fs::path path = dir / "orvo.json";
  for (const auto& abuse : cases) {
    // The worker keeps its log open: look only at what it writes from now on.
    const size_t seen = error_log().size();
    plant(path, abuse);
    ASSERT_TRUE(eventually([&] { return error_log().find("配置加载失败", seen) != std::string::npos; }))
        << abuse << ": " << error_log().substr(seen);
    // The contract keeps its trader and its row keeps updating.
    const double row_before = telemetry()["symbols"][okxsim::kSeedSwap].value("updated_at", 0.0);
    EXPECT_TRUE(eventually([&] {
      return telemetry()["symbols"][okxsim::kSeedSwap].value("updated_at", 0.0) > row_before;
    })) << abuse;
    EXPECT_EQ(telemetry()["phase"], "running") << abuse;
    expect_untouched(path, abuse);
  }
  // A good document is taken up again: a second contract appears.
  fs::remove_all(path);
  write_config(config_with({okxsim::kSeedSwap, okxsim::kSeedSwap2}));
  EXPECT_TRUE(eventually([&] { return telemetry()["symbols"].contains(okxsim::kSeedSwap2); }));
  EXPECT_EQ(leftover_temporaries(), std::vector<std::string>());
}

TEST_F(RunningWorkerAbuseTest, DamagedCommandQueueEndsTheWorkerAndIsKept) {
  // A queue that cannot be read ends the worker (it cannot tell which releases
  // the operator asked for); the file stays for the operator to inspect.
  const Abuse damaged{"truncated", truncated(write_json(release_command()))};
  plant(runtime("commands.json"), damaged);
  expect_failed_exit(damaged.name, "commands.json: JSON 解析失败");
  expect_untouched(runtime("commands.json"), damaged);
  EXPECT_EQ(read_json(state_path())["symbol_states"][okxsim::kSeedSwap]["stop_trade_blocked"], false);
}

TEST_F(RunningWorkerAbuseTest, CommandQueueOfTheWrongTypeEndsTheWorkerAndIsKept) {
  const std::string object = R"({"id": "1", "symbol": "BTC-USDT-SWAP"})";
  plant(runtime("commands.json"), Abuse{"object", object});
  expect_failed_exit("object", "风控解除命令队列格式无效");
  EXPECT_EQ(read_file(runtime("commands.json")), object);
}

// The contract starts risk-locked, so a release applied by mistake would show.
class LockedWorkerAbuseTest : public RunningWorkerAbuseTest {
 protected:
  void prepare() override {
    Json state = Json::object();
    state["symbol_states"][okxsim::kSeedSwap] =
        parse_json(R"({"in_position": false, "layer_idx": -1, "stop_trade_blocked": true, "kdjgd": 1, "kdjgu": 2})");
    atomic_json(state_path(), state);
  }
};

TEST_F(LockedWorkerAbuseTest, MalformedCommandsInAQueueAreDroppedWithoutEffect) {
  Json queue = parse_json(R"([7, "text", null, [], {"symbol": 7}, {"symbol": "BTC-USDT-SWAP", "engine_id": 7},
    {"symbol": "BTC-USDT-SWAP", "at": "now"}])");
  queue[6]["engine_id"] = engine_id_;  // right engine, but an `at` that is no time counts as 0: stale
  {
    LockScope lock(runtime("commands.lock"));
    atomic_json(runtime("commands.json"), queue);
  }
  ASSERT_TRUE(eventually([&] { return read_json(runtime("commands.json")) == Json::array(); }));
  EXPECT_EQ(telemetry()["phase"], "running");
  EXPECT_EQ(read_json(state_path())["symbol_states"][okxsim::kSeedSwap]["stop_trade_blocked"], true);
  EXPECT_TRUE(eventually([&] { return telemetry()["symbols"][okxsim::kSeedSwap]["risk_locked"] == true; }));
}

TEST_F(RunningWorkerAbuseTest, DamagedStateFileUnderAReleaseIsNotOverwritten) {
  const std::string damaged = truncated(read_file(state_path()));
  write_file(state_path(), damaged);
  {
    LockScope lock(runtime("commands.lock"));
    atomic_json(runtime("commands.json"), release_command());
  }
  // The release cannot save the record: the worker ends, and neither the state
  // file nor the command that could not be applied is lost.
  expect_failed_exit("truncated state", "orvo_state_demo.json: JSON 解析失败");
  EXPECT_EQ(read_file(state_path()), damaged);
  EXPECT_EQ(read_json(runtime("commands.json")).size(), 1u);
  EXPECT_NE(error_log().find("读取运行状态失败"), std::string::npos) << error_log();
  EXPECT_EQ(leftover_temporaries(), std::vector<std::string>());
}

TEST_F(RunningWorkerAbuseTest, StopRequestsThatAreNotRequestsAreIgnored) {
  const std::string id = engine_id_;
  const std::string far = std::to_string(epoch_seconds() + 300);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"array", "[\"" + id + "\"]"},
      {"text", "\"stop\""},
      {"engine_id a number", R"({"engine_id": 7, "status": "requested", "expires": )" + far + "}"},
      {"expires text", R"({"engine_id": ")" + id + R"(", "status": "requested", "expires": "never"})"},
      {"status missing", R"({"engine_id": ")" + id + R"(", "expires": )" + far + "}"},
  };
  for (const auto& c : cases) {
    atomic_write_text(runtime("stop-request.json"), c.content);
    // Three publishes later the worker has passed a stop check after the write.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(heartbeat_advances()) << c.name;
    EXPECT_EQ(telemetry()["phase"], "running") << c.name;
    EXPECT_EQ(read_file(runtime("stop-request.json")), c.content) << c.name;
  }
}

TEST_F(RunningWorkerAbuseTest, UnreadableStopRequestEndsTheWorkerAndIsKept) {
  // Unreadable, it may be a stop that was meant: the worker ends (fail closed)
  // and leaves the file for the console to replace.
  const std::string damaged = R"({"engine_id": ")" + engine_id_ + R"(", "status": "requ)";
  write_file(runtime("stop-request.json"), damaged);
  expect_failed_exit("truncated", "stop-request.json: JSON 解析失败");
  EXPECT_EQ(read_file(runtime("stop-request.json")), damaged);
  EXPECT_EQ(sim.call_count("cancel_order"), 0);
}

}  // namespace
}  // namespace harbrook::testing
