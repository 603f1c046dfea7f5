// The alert text: how each kind labels its detail, and times in UTC+8 that say
// so, whatever the machine's own time zone.

#include "alerts/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace harbrook::alerts {
namespace {

AlertEvent event(EventKind kind, const std::string& detail) {
  AlertEvent out;
  out.kind = kind;
  out.account_id = "default";
  out.mode = "demo";
  out.error = detail;
  out.at = 1765000000.75;  // 2025-12-06 05:46:40 UTC
  return out;
}

TEST(AlertTextTest, LabelsTheDetailByWhatItIsAndGivesTheTimeWithItsZone) {
  // Another zone on the machine must not move the time.
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  static const struct {
    EventKind kind;
    const char* line;
  } cases[] = {
      {EventKind::kMaintenanceStopped, "说明：已按维护请求停止；交易所已有仓位及挂单保留，策略管理已暂停"},
      {EventKind::kWorkerStopped, "说明：交易引擎已退出；请在交易所核对现有仓位及委托"},
      {EventKind::kWorkerLost, "说明：交易引擎进程已结束但未记录停止状态"},
      {EventKind::kTest, "说明：这是一条测试告警"},
      {EventKind::kWorkerFailed, "错误：无法读取合约信息"},
      {EventKind::kContractBlocked, "错误：BTC-USDT-SWAP 读取持仓失败"},
      {EventKind::kMonitorFailing, "错误：查询超时或连接异常，请稍后重试"},
      {EventKind::kStopLoss, "记录：BTC-USDT-SWAP 止损平仓"},
      {EventKind::kTakeProfit, "记录：BTC-USDT-SWAP 止盈成交"},
  };
  for (const auto& c : cases) {
    const std::string line = c.line;
    const std::string text = alert_text({event(c.kind, line.substr(line.find("：") + 3))}, "");
    EXPECT_NE(text.find("\n" + line), std::string::npos) << text;
    EXPECT_NE(text.find("\n时间：2025-12-06 13:46:40 +08:00"), std::string::npos) << text;
  }
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace harbrook::alerts
