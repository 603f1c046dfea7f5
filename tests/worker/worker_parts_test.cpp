// The worker's pieces in process: answer checks, telemetry rows and summary,
// the release-command queue and the account snapshot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "engine/engine_context.h"
#include "engine/symbol_trader.h"
#include "engine/engine_fixture.h"
#include "fake_exchange.h"
#include "console_commands.h"
#include "worker/account_snapshot.h"
#include "worker/checked.h"
#include "worker/command_queue.h"
#include "worker/telemetry.h"

namespace harbrook::worker {
namespace {

using harbrook::testing::EngineTestContext;
using harbrook::testing::FakeExchange;
using harbrook::testing::sample_config;

TEST(Checked, AnswersAndRefusals) {
  EXPECT_EQ(checked(FakeExchange::ok(parse_json(R"([{"a": 1}])")), "读取账户模式"), parse_json(R"([{"a": 1}])"));
  static const struct {
    const char* answer;
    const char* message;
  } cases[] = {
      {R"({"code": "50113", "data": []})", "读取账户模式失败，OKX code=50113，请核对对应环境的 API 权限及网络"},
      {R"({"data": []})", "读取账户模式失败，OKX code=unknown，请核对对应环境的 API 权限及网络"},
      {R"([1])", "读取账户模式失败，OKX code=invalid，请核对对应环境的 API 权限及网络"},
      {R"({"code": "0", "data": {}})", "读取账户模式返回数据不完整，请等待重新核对"},
      {R"({"code": "0", "data": [1]})", "读取账户模式返回数据不完整，请等待重新核对"},
  };
  for (const auto& c : cases) {
    try {
      checked(parse_json(c.answer), "读取账户模式");
      ADD_FAILURE() << c.answer;
    } catch (const ConflictError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.answer;
    }
  }
}

TEST(Telemetry, RowAndSummary) {
  EngineTestContext env;
  auto t = env.trader("BTC-USDT-SWAP", sample_config());
  t->entrading = false;
  t->stop_block_short = true;
  t->last_error = "BTC-USDT-SWAP 合约已到期";
  Json adjustments = Json::array();
  for (int i = 0; i < 12; ++i) adjustments.push_back(i);
  t->manual_adjustments = adjustments;

  const Json first = telemetry_row(*t, Json(), true, 100.0);
  EXPECT_TRUE(first["last_price"].is_null());
  EXPECT_EQ(first["layers"], 0);
  EXPECT_EQ(first["risk_locked"], true);
  EXPECT_EQ(first["disabled_since"], 100.0);
  EXPECT_EQ(first["manual_adjustments"].size(), 10u);
  EXPECT_EQ(first["manual_adjustments"][0], 2);
  EXPECT_EQ(first["active_revision"], signature(sample_config()));
  EXPECT_EQ(first["startup_blocked"], true);
  EXPECT_EQ(telemetry_row(*t, first, true, 200.0)["disabled_since"], 100.0);
  t->entrading = true;
  EXPECT_TRUE(telemetry_row(*t, first, true, 300.0)["disabled_since"].is_null());

  Json rows = Json::object();
  rows["A-USDT-SWAP"] = Json{{"error", "x"}};
  rows["B-USDT-SWAP"] = Json{{"error", ""}};
  rows["C-USDT-SWAP"] = Json{{"error", "y"}};
  EXPECT_EQ(summary_error(rows), "交易对异常：A-USDT-SWAP、C-USDT-SWAP；请查看各行错误，其余交易对独立检查和运行");
  rows.erase("A-USDT-SWAP");
  rows.erase("C-USDT-SWAP");
  EXPECT_EQ(summary_error(rows), "");
}

class CommandQueueTest : public ::testing::Test {
 protected:
  EngineTestContext env;
  std::unique_ptr<SymbolTrader> t = env.trader("BTC-USDT-SWAP", sample_config());
  const double now = 1000000;
  Json notices = Json::array();

  void SetUp() override {
    t->stop_trade_blocked = t->stop_block_long = true;
    t->_save_strategy_state();
  }
  void queue(const Json& commands) { atomic_json(env.dir / "runtime" / "commands.json", commands); }
  bool apply() {
    return apply_release_commands(env.dir.path(), "engine-a", {{"BTC-USDT-SWAP", t.get()}}, *env.context.logs.main,
                                  now, notices);
  }
  // The console's queue with the given (engine, asked at) per command.
  static Json commands(const std::vector<std::pair<std::string, double>>& addressed) {
    const Json written = harbrook::testing::console_commands();
    Json out = Json::array();
    for (const auto& [engine, at] : addressed) {
      Json command = written[out.size() % written.size()];
      command["engine_id"] = engine;
      command["at"] = at;
      out.push_back(command);
    }
    return out;
  }
};

TEST_F(CommandQueueTest, ReleasesOfThisEngineApplyHoweverLongTheyWaited) {
  // A release of another run, and malformed ones: discarded without effect.
  Json other = commands({{"engine-b", 999990}, {"engine-a", 0}});
  other[1].erase("at");
  other.push_back(Json{{"symbol", "BTC-USDT-SWAP"}, {"engine_id", "engine-a"}, {"at", "now"}});
  other.push_back(Json{{"symbol", "ETH-USDT-SWAP"}, {"engine_id", "engine-a"}, {"at", 999990}});
  queue(other);
  EXPECT_TRUE(apply());
  EXPECT_TRUE(t->stop_trade_blocked);
  EXPECT_EQ(env.record("BTC-USDT-SWAP")["stop_trade_blocked"], true);
  EXPECT_EQ(read_json(env.dir / "runtime" / "commands.json"), Json::array());
  // Only the release of the earlier run is worth telling the operator about.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["symbol"], "BTC-USDT-SWAP");
  EXPECT_EQ(notices[0]["id"], other[0]["id"]);
  EXPECT_EQ(notices[0]["at"], 999990);
  EXPECT_EQ(notices[0]["noted_at"], now);
  EXPECT_EQ(notices[0]["message"], release_of_another_run_text("BTC-USDT-SWAP", 999990));
  const std::string log = env.main_log.text();
  EXPECT_NE(log.find(release_of_another_run_text("BTC-USDT-SWAP", 999990)), std::string::npos) << log;
  EXPECT_NE(log.find("ETH-USDT-SWAP 解除风控锁请求未应用：该交易对已不在当前策略集合中"), std::string::npos) << log;
  EXPECT_NE(log.find("解除风控锁命令格式无效，已丢弃"), std::string::npos) << log;

  // Asked two minutes ago, for this run: a long loop must not make it vanish.
  queue(commands({{"engine-a", now - 120}}));
  EXPECT_TRUE(apply());
  EXPECT_FALSE(t->stop_trade_blocked || t->stop_block_long || t->stop_block_short);
  EXPECT_EQ(env.record("BTC-USDT-SWAP")["stop_trade_blocked"], false);
  EXPECT_EQ(read_json(env.dir / "runtime" / "commands.json"), Json::array());
  EXPECT_NE(env.main_log.text().find("BTC-USDT-SWAP 操作者已明确解除风控锁"), std::string::npos);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(CommandQueueTest, BusyLockPostponesAndMalformedQueueFails) {
  queue(commands({{"engine-a", 999990}}));
  {
    LockScope held(env.dir / "runtime" / "commands.lock");
    EXPECT_FALSE(apply());
  }
  EXPECT_TRUE(t->stop_trade_blocked);
  EXPECT_EQ(read_json(env.dir / "runtime" / "commands.json").size(), 1u);
  harbrook::testing::write_file(env.dir / "runtime" / "commands.json", "[");
  EXPECT_ANY_THROW(apply());
}

TEST(AccountSnapshot, GoodReadAndRefusals) {
  FakeExchange account;
  FakeExchange trade;
  account.answers["trading_balance"] =
      FakeExchange::ok(parse_json(R"([{"totalEq": "100", "adjEq": "99", "imr": "1", "mmr": "0.5", "x": "y"}])"));
  account.answers["positions"] = FakeExchange::ok(parse_json(
      R"([{"instId": "BTC-USDT-SWAP", "posSide": "long", "pos": "2", "secret": "no"}, {"instId": "E", "pos": "0"}])"));
  trade.answers["pending_orders"] =
      FakeExchange::ok(parse_json(R"([{"instId": "BTC-USDT-SWAP", "ordId": "7", "state": "live", "px": "1"}])"));

  Json telemetry = new_telemetry("demo", "e", 1, 0);
  refresh_account(telemetry, account, trade, 50);
  EXPECT_EQ(telemetry["account"], parse_json(R"({"totalEq": "100", "adjEq": "99", "imr": "1", "mmr": "0.5", "mgnRatio": null})"));
  ASSERT_EQ(telemetry["positions"].size(), 1u);
  EXPECT_FALSE(telemetry["positions"][0].contains("secret"));
  EXPECT_EQ(telemetry["orders"], parse_json(R"([{"instId": "BTC-USDT-SWAP", "ordId": "7", "state": "live"}])"));
  EXPECT_EQ(telemetry["orders_checked_at"], 50.0);
  EXPECT_EQ(telemetry["account_error"], "");

  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(Json{{"instId", "X"}, {"ordId", std::to_string(i)}, {"state", "live"}});
  trade.answers["pending_orders"] = FakeExchange::ok(hundred);
  refresh_account(telemetry, account, trade, 70);
  EXPECT_EQ(telemetry["account_error"], "普通委托快照达到分页上限，暂不能确认完整列表或删除交易对");
  EXPECT_EQ(telemetry["orders_checked_at"], 50.0);
  EXPECT_EQ(telemetry["orders"].size(), 1u);

  trade.answers.erase("pending_orders");
  account.answers["trading_balance"] = FakeExchange::ok(Json::array());
  refresh_account(telemetry, account, trade, 90);
  EXPECT_EQ(telemetry["account_error"], "账户接口未返回余额数据");
  EXPECT_EQ(telemetry["account_updated_at"], 50.0);
}

}  // namespace
}  // namespace harbrook::worker
