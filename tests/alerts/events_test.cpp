// Events detected from a sequence of observations of one account: each step
// of a table is one observation and the events it must produce, no more.

#include "alerts/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace harbrook::alerts {
namespace {

Json telemetry(const std::string& engine, const std::string& phase, double heartbeat, const Json& symbols,
               const std::string& error = "") {
  return Json{{"mode", "live"},          {"engine_id", engine}, {"phase", phase},
              {"symbols", symbols},      {"error", error},      {"heartbeat", heartbeat}};
}

Json row(const std::string& error, bool risk_locked = false) {
  return Json{{"error", error}, {"risk_locked", risk_locked}};
}

Observation observe(const std::string& id, const std::string& name, double now, const Json& document, bool lock) {
  Observation seen;
  seen.account_id = id;
  seen.account_name = name;
  seen.now = now;
  seen.telemetry = document;
  seen.lock_held = lock;
  return seen;
}

struct Step {
  const char* what;
  Json telemetry;
  bool lock_held;
  double now;
  std::vector<std::string> stop_lines;
  std::vector<std::string> trade_lines;
  std::vector<MonitorReading> monitor;
  // "kind symbol" of each expected event, in order.
  std::vector<std::string> expected;
};

std::vector<std::string> described(const std::vector<AlertEvent>& events) {
  std::vector<std::string> out;
  for (const AlertEvent& event : events) {
    out.push_back(std::string(kind_token(event.kind)) + (event.symbol.empty() ? "" : " " + event.symbol));
  }
  return out;
}

const std::string kStopLine = "BTC-USDT-SWAP 触发 zsd 止损价 90000，市价平掉多单 @ 89990 数量 3";
const std::string kTakeProfitLine = "ETH-USDT-SWAP 最后一层合并限价平仓单已成交 @ 3100 数量 2，休眠 60 秒";

TEST(AlertEvents, TransitionsOfOneAccountAreReportedOnceEach) {
  const Json ok = Json{{"BTC-USDT-SWAP", row("")}, {"ETH-USDT-SWAP", row("")}};
  const Json blocked = Json{{"BTC-USDT-SWAP", row("BTC-USDT-SWAP 读取持仓失败")}, {"ETH-USDT-SWAP", row("")}};
  const Json blocked_other_text = Json{{"BTC-USDT-SWAP", row("BTC-USDT-SWAP 另一条错误")}, {"ETH-USDT-SWAP", row("")}};
  const Json locked = Json{{"BTC-USDT-SWAP", row("", true)}, {"ETH-USDT-SWAP", row("")}};
  const MonitorReading failing{"live", true, "OKX 查询失败（代码 50113），请检查 API 权限和连接"};
  const MonitorReading reading_ok{"live", false, ""};

  const std::vector<Step> steps = {
      {"first sight of a failed worker: baseline only", telemetry("e1", "failed", 100, Json::object(), "旧错误"), false,
       1000, {kStopLine}, {}, {failing}, {}},
      {"a new run starting", telemetry("e2", "starting", 1001, Json::object()), true, 1001, {}, {}, {failing}, {}},
      {"running, all rows fine", telemetry("e2", "running", 1010, ok), true, 1010, {}, {}, {reading_ok}, {}},
      {"a contract becomes blocked", telemetry("e2", "running", 1020, blocked), true, 1020, {}, {}, {},
       {"contract_blocked BTC-USDT-SWAP"}},
      {"still blocked, error text changes: no repeat", telemetry("e2", "running", 1030, blocked_other_text), true,
       1030, {}, {}, {}, {}},
      {"recovered and the risk lock set", telemetry("e2", "running", 1040, locked), true, 1040, {}, {}, {},
       {"contract_recovered BTC-USDT-SWAP", "risk_locked BTC-USDT-SWAP"}},
      {"risk lock stays: no repeat", telemetry("e2", "running", 1050, locked), true, 1050, {}, {}, {}, {}},
      {"stop loss and take profit in the logs", telemetry("e2", "running", 1060, locked), true, 1060,
       {"BTC-USDT-SWAP 已触碰止损价，但无法确认真实名义仓位，本轮暂不执行止损", kStopLine}, {kTakeProfitLine}, {},
       {"stop_loss BTC-USDT-SWAP", "take_profit ETH-USDT-SWAP"}},
      {"heartbeat 61 s old with the lock held", telemetry("e2", "running", 1060, locked), true, 1121, {}, {}, {},
       {"heartbeat_stale"}},
      {"still stale: no repeat", telemetry("e2", "running", 1060, locked), true, 1200, {}, {}, {}, {}},
      {"monitor starts failing", telemetry("e2", "running", 1205, locked), true, 1205, {}, {}, {failing}, {}},
      {"monitor failing for 299 s", telemetry("e2", "running", 1500, locked), true, 1504, {}, {}, {failing}, {}},
      {"monitor failing for 300 s", telemetry("e2", "running", 1505, locked), true, 1505, {}, {}, {failing},
       {"monitor_failing"}},
      {"monitor still failing: no repeat", telemetry("e2", "running", 1510, locked), true, 1510, {}, {}, {failing},
       {}},
      {"lock released while running: worker lost", telemetry("e2", "running", 1515, locked), false, 1520, {}, {}, {},
       {"worker_lost"}},
      {"still lost: no repeat", telemetry("e2", "running", 1515, locked), false, 1530, {}, {}, {}, {}},
      {"a new run fails at start", telemetry("e3", "failed", 1600, Json::object(), "缺少对应环境的交易所凭据"), false,
       1600, {}, {}, {}, {"worker_failed"}},
      {"the failed run read again: no repeat", telemetry("e3", "failed", 1600, Json::object(), "缺少对应环境的交易所凭据"),
       false, 1700, {}, {}, {}, {}},
      {"telemetry unreadable for a pass", Json(), false, 1710, {}, {}, {}, {}},
      {"a run stopped by maintenance", telemetry("e4", "stopped", 1800, Json::object(), kMaintenanceStopMessage), false,
       1800, {}, {}, {}, {"maintenance_stopped"}},
      {"a run interrupted", telemetry("e5", "stopped", 1900, Json::object(), "交易引擎已退出；请在交易所核对现有仓位及委托"),
       false, 1900, {}, {}, {}, {"worker_stopped"}},
  };

  Json state;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Observation seen;
    seen.account_id = "default";
    seen.account_name = "主账户";
    seen.now = step.now;
    seen.telemetry = step.telemetry;
    seen.lock_held = step.lock_held;
    seen.stop_lines = step.stop_lines;
    seen.trade_lines = step.trade_lines;
    seen.monitor = step.monitor;
    Detection detection = detect(state, seen);
    EXPECT_EQ(described(detection.events), step.expected);
    // A restarted console reads the state back from disk: the same
    // observation again reports nothing new.
    state = parse_json(write_json(detection.state));
    Observation again = seen;
    again.stop_lines.clear();
    again.trade_lines.clear();
    EXPECT_TRUE(detect(state, again).events.empty());
  }
}

TEST(AlertEvents, EventsCarryAccountModeAndError) {
  Json state = detect(Json(), observe("a1", "套利账户", 10, telemetry("e1", "running", 10, Json::object()), true))
                   .state;
  Observation seen = observe("a1", "套利账户", 20,
                   telemetry("e1", "running", 20, Json{{"BTC-USDT-SWAP", row("BTC-USDT-SWAP 读取持仓失败")}}), true);
  const Detection detection = detect(state, seen);
  ASSERT_EQ(detection.events.size(), 1u);
  const AlertEvent& event = detection.events[0];
  EXPECT_EQ(event.account_id, "a1");
  EXPECT_EQ(event.account_name, "套利账户");
  EXPECT_EQ(event.mode, "live");
  EXPECT_EQ(event.symbol, "BTC-USDT-SWAP");
  EXPECT_EQ(event.error, "BTC-USDT-SWAP 读取持仓失败");
  EXPECT_EQ(event.at, 20);
}

TEST(AlertEvents, RecoveryIsOnlyReportedForABlockReported) {
  // Blocked already at the baseline: its recovery is not news either.
  Json state = detect(Json(), observe("a", "", 10,
                                          telemetry("e1", "running", 10, Json{{"X-USDT-SWAP", row("错误")}}), true))
                   .state;
  Observation seen = observe("a", "", 20, telemetry("e1", "running", 20, Json{{"X-USDT-SWAP", row("")}}), true);
  EXPECT_TRUE(detect(state, seen).events.empty());
}

}  // namespace
}  // namespace harbrook::alerts
