#pragma once
// Alert events and their detection from what an account root shows.
//
// detect() compares one observation of an account (its telemetry document,
// whether the worker lock is held, new lines of its stop and trade logs, the
// account monitor's read state) with the state remembered from the previous
// observation, and returns the events that happened in between together with
// the state to remember next. It is a pure function: the watcher persists the
// state, so that a restarted console continues where it stopped and never
// reports the same transition twice.
//
// The first observation of an account (empty state) only records a baseline:
// what was already the case before the console watched is not reported.

#include <string>
#include <vector>

#include "core/json.h"

namespace harbrook::alerts {

enum class EventKind {
  kWorkerStopped,       // phase stopped, not by a maintenance request
  kWorkerFailed,        // phase failed, with the worker's error
  kWorkerLost,          // lock released while the telemetry still says starting/running
  kHeartbeatStale,      // lock held, heartbeat older than 60 s
  kContractBlocked,     // a row's error appeared
  kContractRecovered,   // that error cleared
  kRiskLocked,          // a row's risk lock was set
  kStopLoss,            // a stop-loss close in the stop log
  kTakeProfit,          // a take profit filled (trade log)
  kMaintenanceStopped,  // phase stopped by a maintenance request
  kMonitorFailing,      // the account monitor could not read the account for 5 minutes
  kTest,                // "send test alert"
};

// Stable token of a kind (delivery log, JSON answers) and its Chinese title.
const char* kind_token(EventKind kind);
const char* kind_title(EventKind kind);
// Every kind a channel may receive, in display order (kTest excluded).
const std::vector<EventKind>& all_kinds();
bool kind_from_token(const std::string& token, EventKind& kind);

struct AlertEvent {
  EventKind kind = EventKind::kTest;
  std::string account_id;
  std::string account_name;
  std::string mode;    // "demo", "live" or empty when unknown
  std::string symbol;  // empty for account-wide events
  std::string error;   // the error text or the log line's message
  double at = 0;       // epoch seconds of the detection
};

inline constexpr double kHeartbeatLimitSeconds = 60;
inline constexpr double kMonitorFailingSeconds = 300;
inline constexpr const char* kMaintenanceStopMessage = "已按维护请求停止；交易所已有仓位及挂单保留，策略管理已暂停";

// One read of the account monitor for one mode.
struct MonitorReading {
  std::string mode;
  bool failing = false;  // the last read attempt failed
  std::string error;
};

struct Observation {
  std::string account_id;
  std::string account_name;
  double now = 0;
  Json telemetry;              // the document, or null when absent or unreadable
  bool lock_held = false;      // only meaningful while telemetry says starting/running
  std::vector<std::string> stop_lines;   // messages of new stop-log lines
  std::vector<std::string> trade_lines;  // messages of new trade-log lines
  std::vector<MonitorReading> monitor;
};

struct Detection {
  std::vector<AlertEvent> events;
  Json state;  // to remember for the next observation
};

// `previous` is the state returned last time for this account (null or {} at
// first). Log lines are always taken as new: the caller reads only what was
// appended since the last observation.
Detection detect(const Json& previous, const Observation& observation);

// Message of a stop-log line when it records an executed stop loss, and of a
// trade-log line when it records a filled take profit; empty otherwise.
bool is_stop_loss_line(const std::string& message);
bool is_take_profit_line(const std::string& message);

}  // namespace harbrook::alerts
