#include "worker/telemetry.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/version.h"
#include "engine/symbol_trader.h"

namespace harbrook::worker {
namespace {

const char* const kCapabilities[] = {
    "full_position_tp_v1",    "per_symbol_startup_v1", "ai_analysis_v1",         "ai_analysis_v2",
    "ai_analysis_v3",         "ai_analysis_v4",        "per_symbol_leverage_v1", "parked_cycles_v1",
    "cooperative_stop_v1",    "linear_futures_v1",     "external_inventory_v1",  "external_conditional_tp_v1",
    "manual_close_v1",        "timed_rollover_v1",
};

Json last_entries(const Json& values, size_t count) {
  Json out = Json::array();
  if (!values.is_array()) return out;
  const size_t start = values.size() > count ? values.size() - count : 0;
  for (size_t i = start; i < values.size(); ++i) out.push_back(values[i]);
  return out;
}

// An empty or zero `pos`; text that does not read as a number is kept (it
// may be what the check refused).
bool zero_size(const Json& pos) {
  if (pos.is_null()) return true;
  if (pos.is_number()) return pos.get<double>() == 0;
  if (!pos.is_string()) return false;
  const std::string text = pos.get<std::string>();
  if (text.empty()) return true;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && value == 0;
}

// The position rows of the contract with a non-zero `pos` that the check of
// this visit read, as {at, rows}; null when it read none.
Json checked_positions(const SymbolTrader& trader) {
  if (!trader.checked_positions.is_array()) return Json();
  Json rows = Json::array();
  for (const Json& row : trader.checked_positions) {
    if (!row.is_object()) continue;
    const Json inst = row.value("instId", Json(""));
    if (inst != Json("") && inst != Json(trader.symbol)) continue;
    if (zero_size(row.value("pos", Json("")))) continue;
    Json kept = Json::object();
    for (const char* key : {"instId", "posSide", "pos", "avgPx", "notionalUsd"}) {
      kept[key] = row.value(key, Json());
    }
    rows.push_back(kept);
  }
  return Json{{"at", trader.checked_positions_at}, {"rows", rows}};
}

}  // namespace

Json new_telemetry(const std::string& mode, const std::string& engine_id, long long pid, double started_at) {
  Json t = Json::object();
  t["mode"] = mode;
  t["version"] = kReleaseId;
  t["engine_id"] = engine_id;
  t["pid"] = pid;
  t["capabilities"] = Json::array();
  for (const char* c : kCapabilities) t["capabilities"].push_back(c);
  t["started_at"] = started_at;
  t["phase"] = "starting";
  t["symbols"] = Json::object();
  t["account"] = nullptr;
  t["positions"] = Json::array();
  t["account_updated_at"] = nullptr;
  t["account_error"] = "";
  t["error"] = "";
  t["heartbeat"] = started_at;
  return t;
}

Json telemetry_row(const SymbolTrader& trader, const Json& previous, bool startup_blocked, double now) {
  Json row = Json::object();
  row["last_price"] = trader.last_price == 0 ? Json() : Json(trader.last_price);
  row["in_position"] = trader.in_position;
  row["trade_mode"] = trader.trade_mode;
  row["position_side"] = trader.position_side;
  row["layers"] = trader.layer_idx >= 0 ? trader.layer_idx + 1 : 0;
  row["sleep_until"] = trader.sleep_until;
  row["pending_exit"] = trader.pending_exit_order_id;
  row["manual_adjustments"] = last_entries(trader.manual_adjustments, 10);
  row["manual_reduction_guard"] = !trader.manual_reduction_guard.is_null();
  Json sizes = Json::array();
  try {
    for (double s : trader.active_layer_sizes()) sizes.push_back(s);
  } catch (const std::exception&) {
    // Inconsistent stored sizes are the trader's error to report; the row shows
    // what is stored.
    sizes = trader.layer_sizes.is_array() ? trader.layer_sizes : Json::array();
  }
  row["layer_sizes"] = sizes;
  row["external_inventory"] = trader.external_inventory;
  row["parked_cycles"] = trader.parked_cycles;
  row["execution_guard"] = trader.execution_guard;
  row["rollover_on_tp"] = trader.rollover_enabled();
  row["risk_locked"] = trader.stop_trade_blocked || trader.stop_block_long || trader.stop_block_short;
  row["entrading"] = trader.entrading;
  row["active_revision"] = signature(trader.config);
  if (trader.entrading) {
    row["disabled_since"] = nullptr;
  } else if (previous.is_object() && previous.contains("disabled_since") && !previous["disabled_since"].is_null()) {
    row["disabled_since"] = previous["disabled_since"];
  } else {
    row["disabled_since"] = now;
  }
  row["ai_entry_reason"] = trader.ai_entry_reason;
  row["pending_config"] = !trader.pending_config.is_null();
  row["active_config"] = trader.config;
  row["confirmed_leverage"] = trader.confirmed_leverage ? Json(*trader.confirmed_leverage) : Json();
  row["startup_blocked"] = startup_blocked;
  row["error"] = trader.last_error;
  row["checked_positions"] = trader.last_error.empty() ? Json() : checked_positions(trader);
  row["updated_at"] = now;
  return row;
}

std::string summary_error(const Json& rows) {
  std::string names;
  if (rows.is_object()) {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      const Json& row = it.value();
      if (row.is_object() && row.contains("error") && row["error"].is_string() &&
          !row["error"].get<std::string>().empty()) {
        if (!names.empty()) names += "、";
        names += it.key();
      }
    }
  }
  if (names.empty()) return "";
  return "交易对异常：" + names + "；请查看各行错误，其余交易对独立检查和运行";
}

void publish(const std::filesystem::path& account_root, Json& telemetry, double now) {
  if (telemetry["phase"] == "running") telemetry["error"] = summary_error(telemetry["symbols"]);
  telemetry["heartbeat"] = now;
  atomic_json(account_root / "runtime" / "telemetry.json", telemetry);
}

}  // namespace harbrook::worker

namespace harbrook::worker {
namespace {

bool account_member(const std::string& key) { return key == "account" || key == "positions" || key == "orders"; }

bool has_error(const Json& row) {
  auto it = row.find("error");
  return it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

void TelemetryWriter::set_row(Json& telemetry, const std::string& symbol, Json row) {
  if (row.is_object() && has_error(row)) {
    erring_rows_.insert(symbol);
  } else {
    erring_rows_.erase(symbol);
  }
  telemetry["symbols"][symbol] = std::move(row);
  changed_rows_.insert(symbol);
}

bool TelemetryWriter::in_step(const Json& telemetry) const {
  if (!formed_ || !telemetry.is_object()) return false;
  const std::vector<std::string> members = text_.member_names();
  size_t i = 0;
  for (auto it = telemetry.begin(); it != telemetry.end(); ++it, ++i) {
    if (i < members.size() && it.key() != members[i]) return false;
  }
  if (i < members.size()) return false;
  auto rows = telemetry.find("symbols");
  if (rows == telemetry.end() || !rows->is_object()) return false;
  i = 0;
  for (auto it = rows->begin(); it != rows->end(); ++it, ++i) {
    if (i < text_.entry_count() ? it.key() != text_.entry_name(i) : !changed_rows_.count(it.key())) return false;
  }
  return i >= text_.entry_count();
}

void TelemetryWriter::publish(const std::filesystem::path& account_root, Json& telemetry, double now) {
  if (telemetry["phase"] == "running") {
    // Rows only change through set_row, which knows whether they carry an
    // error; the summary is formed from the rows only when one does.
    const bool rows_known = in_step(telemetry);
    telemetry["error"] = rows_known && erring_rows_.empty() ? "" : summary_error(telemetry["symbols"]);
  }
  telemetry["heartbeat"] = now;
  try {
    if (!in_step(telemetry)) {
      text_.assign(telemetry);
      formed_ = true;
    } else {
      for (auto it = telemetry.begin(); it != telemetry.end(); ++it) {
        if (it.key() == "symbols") {
          for (auto row = it->begin(); row != it->end(); ++row) {
            if (changed_rows_.count(row.key())) text_.set_entry(row.key(), row.value());
          }
        } else if (account_changed_ || !account_member(it.key()) || !text_.has_member(it.key())) {
          text_.set_member(it.key(), it.value());
        }
      }
    }
    changed_rows_.clear();
    account_changed_ = false;
    atomic_write_text(account_root / "runtime" / "telemetry.json", text_.text());
  } catch (...) {
    formed_ = false;
    throw;
  }
}

}  // namespace harbrook::worker
