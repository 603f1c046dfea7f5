#pragma once
// The text of an alert: short, Chinese, one fact a line.
//
//   【Harbrook 告警】<what happened>
//   账户：<name>（<id>）   环境：实盘|模拟盘   合约：<contract>
//   错误：|记录：|说明：<text>   时间：<UTC+8, "2025-12-06 13:46:40 +08:00">
//   控制台：<link>
//
// The text is labelled as an error only for failures (a worker that failed, a
// blocked contract, an unreadable account), as a record for engine log lines
// (stop loss, take profit), and as an account otherwise (a maintenance stop).
// Lines without content are left out. Several events folded by the rate
// limit become one text headed "【Harbrook 告警】N 条告警（已合并）".

#include <string>
#include <vector>

#include "alerts/events.h"

namespace harbrook::alerts {

std::string mode_text(const std::string& mode);
std::string alert_text(const std::vector<AlertEvent>& events, const std::string& console_url);
// The event as a JSON record for the generic webhook.
Json event_json(const AlertEvent& event);

// `text` cut to at most `max_bytes` bytes on a UTF-8 character boundary, "…"
// marking the cut.
std::string cut_utf8(const std::string& text, size_t max_bytes);

}  // namespace harbrook::alerts
