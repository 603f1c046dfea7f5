#include "alerts/events.h"

#include <nlohmann/json.hpp>

namespace harbrook::alerts {
namespace {

struct KindInfo {
  EventKind kind;
  const char* token;
  const char* title;
};

constexpr KindInfo kKinds[] = {
    {EventKind::kWorkerStopped, "worker_stopped", "交易引擎已停止"},
    {EventKind::kWorkerFailed, "worker_failed", "交易引擎启动或运行失败"},
    {EventKind::kWorkerLost, "worker_lost", "交易引擎意外退出"},
    {EventKind::kHeartbeatStale, "heartbeat_stale", "交易引擎心跳超过 60 秒未更新"},
    {EventKind::kContractBlocked, "contract_blocked", "交易对异常，已暂停处理"},
    {EventKind::kContractRecovered, "contract_recovered", "交易对已恢复正常"},
    {EventKind::kRiskLocked, "risk_locked", "交易对已触发风控锁"},
    {EventKind::kStopLoss, "stop_loss", "已执行止损"},
    {EventKind::kTakeProfit, "take_profit", "止盈已成交"},
    {EventKind::kMaintenanceStopped, "maintenance_stopped", "维护停机已完成"},
    {EventKind::kMonitorFailing, "monitor_failing", "账户监控连续 5 分钟无法读取账户"},
    {EventKind::kTest, "test", "测试告警"},
};

const KindInfo& info(EventKind kind) {
  for (const KindInfo& entry : kKinds) {
    if (entry.kind == kind) return entry;
  }
  return kKinds[std::size(kKinds) - 1];
}

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

double number_of(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

bool flag_of(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// First word of an engine message: the contract it names.
std::string leading_symbol(const std::string& message) {
  const size_t space = message.find(' ');
  return space == std::string::npos ? std::string() : message.substr(0, space);
}

class Detector {
 public:
  Detector(const Json& previous, const Observation& observation)
      : previous_(previous.is_object() ? previous : Json::object()), seen_(observation) {
    baseline_ = !flag_of(previous_, "baseline");
  }

  Detection run() {
    Json next = Json::object();
    next["baseline"] = true;
    telemetry(next);
    logs();
    monitor(next);
    return Detection{std::move(events_), std::move(next)};
  }

 private:
  void emit(EventKind kind, const std::string& symbol, const std::string& error) {
    if (baseline_) return;
    AlertEvent event;
    event.kind = kind;
    event.account_id = seen_.account_id;
    event.account_name = seen_.account_name;
    event.mode = mode_;
    event.symbol = symbol;
    event.error = error;
    event.at = seen_.now;
    events_.push_back(std::move(event));
  }

  void telemetry(Json& next) {
    const Json& doc = seen_.telemetry;
    if (!doc.is_object()) {
      // Nothing readable: remember what was known and report nothing.
      for (const char* key : {"engine_id", "phase", "mode", "lost", "stale", "symbols"}) {
        if (previous_.contains(key)) next[key] = previous_[key];
      }
      mode_ = text_of(previous_, "mode");
      return;
    }
    const std::string engine_id = text_of(doc, "engine_id");
    const std::string phase = text_of(doc, "phase");
    const std::string error = text_of(doc, "error");
    mode_ = text_of(doc, "mode");
    const bool same_run = engine_id == text_of(previous_, "engine_id");
    const bool phase_changed = !same_run || phase != text_of(previous_, "phase");
    next["engine_id"] = engine_id;
    next["phase"] = phase;
    next["mode"] = mode_;

    if (phase_changed && phase == "failed") emit(EventKind::kWorkerFailed, "", error);
    if (phase_changed && phase == "stopped") {
      emit(error == kMaintenanceStopMessage ? EventKind::kMaintenanceStopped : EventKind::kWorkerStopped, "", error);
    }

    const bool live_phase = phase == "starting" || phase == "running";
    bool lost = same_run && flag_of(previous_, "lost");
    bool stale = same_run && flag_of(previous_, "stale");
    if (live_phase && !seen_.lock_held) {
      if (!lost) emit(EventKind::kWorkerLost, "", "交易引擎进程已结束但未记录停止状态；请在交易所核对现有仓位及委托");
      lost = true;
    }
    if (live_phase && seen_.lock_held) {
      const double age = seen_.now - number_of(doc, "heartbeat");
      if (age > kHeartbeatLimitSeconds) {
        if (!stale) {
          emit(EventKind::kHeartbeatStale, "", "心跳已 " + std::to_string(static_cast<long long>(age)) +
                                                   " 秒未更新，交易引擎可能卡住或无法写入文件");
        }
        stale = true;
      } else {
        stale = false;
      }
    }
    next["lost"] = lost;
    next["stale"] = stale;

    const Json before = same_run && previous_.contains("symbols") && previous_["symbols"].is_object()
                            ? previous_["symbols"]
                            : Json::object();
    Json rows = Json::object();
    const Json empty = Json::object();
    if (doc.contains("symbols") && doc["symbols"].is_object()) {
      for (const auto& [symbol, row] : doc["symbols"].items()) {
        const Json& old = before.contains(symbol) ? before[symbol] : empty;
        const std::string row_error = text_of(row, "error");
        const bool risk_locked = flag_of(row, "risk_locked");
        bool blocked_sent = flag_of(old, "blocked_sent");
        if (!row_error.empty() && text_of(old, "error").empty()) {
          emit(EventKind::kContractBlocked, symbol, row_error);
          blocked_sent = !baseline_;
        }
        if (row_error.empty() && !text_of(old, "error").empty()) {
          if (blocked_sent) emit(EventKind::kContractRecovered, symbol, "");
          blocked_sent = false;
        }
        if (risk_locked && !flag_of(old, "risk_locked")) emit(EventKind::kRiskLocked, symbol, "");
        rows[symbol] = Json{{"error", row_error}, {"blocked_sent", blocked_sent}, {"risk_locked", risk_locked}};
      }
    }
    next["symbols"] = std::move(rows);
  }

  void logs() {
    for (const std::string& line : seen_.stop_lines) {
      if (is_stop_loss_line(line)) emit(EventKind::kStopLoss, leading_symbol(line), line);
    }
    for (const std::string& line : seen_.trade_lines) {
      if (is_take_profit_line(line)) emit(EventKind::kTakeProfit, leading_symbol(line), line);
    }
  }

  void monitor(Json& next) {
    const Json before = previous_.contains("monitor") && previous_["monitor"].is_object() ? previous_["monitor"]
                                                                                          : Json::object();
    Json modes = Json::object();
    const std::string telemetry_mode = mode_;
    for (const MonitorReading& reading : seen_.monitor) {
      if (!reading.failing) continue;
      const Json old = before.contains(reading.mode) ? before[reading.mode] : Json::object();
      const double since = old.contains("since") ? number_of(old, "since") : seen_.now;
      bool sent = flag_of(old, "sent");
      if (!sent && seen_.now - since >= kMonitorFailingSeconds) {
        mode_ = reading.mode;
        emit(EventKind::kMonitorFailing, "", reading.error);
        sent = true;
      }
      modes[reading.mode] = Json{{"since", since}, {"sent", sent}};
    }
    mode_ = telemetry_mode;
    next["monitor"] = std::move(modes);
  }

  const Json previous_;
  const Observation& seen_;
  bool baseline_ = false;
  std::string mode_;
  std::vector<AlertEvent> events_;
};

}  // namespace

const char* kind_token(EventKind kind) { return info(kind).token; }
const char* kind_title(EventKind kind) { return info(kind).title; }

const std::vector<EventKind>& all_kinds() {
  static const std::vector<EventKind> kinds = [] {
    std::vector<EventKind> list;
    for (const KindInfo& entry : kKinds) {
      if (entry.kind != EventKind::kTest) list.push_back(entry.kind);
    }
    return list;
  }();
  return kinds;
}

bool kind_from_token(const std::string& token, EventKind& kind) {
  for (const KindInfo& entry : kKinds) {
    if (token == entry.token) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

Detection detect(const Json& previous, const Observation& observation) {
  return Detector(previous, observation).run();
}

bool is_stop_loss_line(const std::string& message) {
  // "<contract> 触发 zsd 止损价 <price>，市价平掉多单 @ <price> 数量 <size>"
  return message.find(" 触发 zs") != std::string::npos && message.find("止损价") != std::string::npos &&
         message.find("，市价平掉") != std::string::npos;
}

bool is_take_profit_line(const std::string& message) {
  return message.find(" 最后一层合并限价平仓单已成交 @ ") != std::string::npos ||
         message.find(" 整仓止盈已确认") != std::string::npos;
}

}  // namespace harbrook::alerts
