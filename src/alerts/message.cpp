#include "alerts/message.h"

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

namespace harbrook::alerts {
namespace {

constexpr size_t kMaxErrorBytes = 600;

// Alert times are written in UTC+8 with the offset, as the account details and
// their exports are, whatever the machine's own time zone.
std::string local_time(double at) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(at)) + 8 * 3600;
  std::tm parts {};
  gmtime_r(&seconds, &parts);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +08:00", &parts);
  return buffer;
}

// What the event's text is: an error, a line of the engine's logs, or an
// account of what happened.
const char* detail_label(EventKind kind) {
  switch (kind) {
    case EventKind::kWorkerFailed:
    case EventKind::kContractBlocked:
    case EventKind::kMonitorFailing:
      return "错误：";
    case EventKind::kStopLoss:
    case EventKind::kTakeProfit:
      return "记录：";
    default:
      return "说明：";
  }
}

void event_lines(const AlertEvent& event, std::string& out) {
  if (!event.account_name.empty() || !event.account_id.empty()) {
    out += "账户：" + (event.account_name.empty() ? event.account_id : event.account_name);
    if (!event.account_name.empty() && !event.account_id.empty()) out += "（" + event.account_id + "）";
    out += "\n";
  }
  if (!event.mode.empty()) out += "环境：" + mode_text(event.mode) + "\n";
  if (!event.symbol.empty()) out += "合约：" + event.symbol + "\n";
  if (!event.error.empty()) {
    out += detail_label(event.kind) + cut_utf8(event.error, kMaxErrorBytes) + "\n";
  }
  out += "时间：" + local_time(event.at) + "\n";
}

}  // namespace

std::string mode_text(const std::string& mode) {
  if (mode == "live") return "实盘";
  if (mode == "demo") return "模拟盘";
  return mode;
}

std::string cut_utf8(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::string mark = "…";
  size_t end = max_bytes > mark.size() ? max_bytes - mark.size() : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + mark;
}

std::string alert_text(const std::vector<AlertEvent>& events, const std::string& console_url) {
  std::string out;
  if (events.size() == 1) {
    out = std::string("【Harbrook 告警】") + kind_title(events[0].kind) + "\n";
    event_lines(events[0], out);
  } else {
    out = "【Harbrook 告警】" + std::to_string(events.size()) + " 条告警（已合并）\n";
    for (const AlertEvent& event : events) {
      out += std::string("\n▶ ") + kind_title(event.kind) + "\n";
      event_lines(event, out);
    }
  }
  if (!console_url.empty()) out += "控制台：" + console_url + "\n";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Json event_json(const AlertEvent& event) {
  return Json{{"event", kind_token(event.kind)}, {"title", kind_title(event.kind)},
              {"account_id", event.account_id},  {"account_name", event.account_name},
              {"mode", event.mode},              {"symbol", event.symbol},
              {"error", event.error},            {"at", event.at}};
}

}  // namespace harbrook::alerts
