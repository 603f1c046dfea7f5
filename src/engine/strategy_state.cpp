#include "engine/strategy_state.h"

#include <spdlog/spdlog.h>

#include "core/log_files.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "engine/martingale_plan.h"
#include "engine/state_file_memo.h"
#include "engine/json_equal.h"
#include "engine/symbol_trader.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"

namespace harbrook {
namespace {

const Json* find_member(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

[[noreturn]] void bad_member(const std::string& symbol, const char* key) {
  throw ValidationError(symbol + " 保存的策略状态字段 " + key + " 格式无效");
}

double as_number(const Json& value, const std::string& symbol, const char* key) {
  Json holder = Json::object();
  holder["v"] = value;
  double d = 0;
  try {
    d = config_number(holder, "v", 0);
  } catch (const ValidationError&) {
    bad_member(symbol, key);
  }
  if (!std::isfinite(d)) bad_member(symbol, key);
  return d;
}

double number_member(const Json& record, const char* key, double fallback, const std::string& symbol) {
  const Json* v = find_member(record, key);
  if (!v || v->is_null()) return fallback;
  return as_number(*v, symbol, key);
}

std::optional<double> optional_number_member(const Json& record, const char* key, const std::string& symbol) {
  const Json* v = find_member(record, key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string() && v->get<std::string>().empty()) return std::nullopt;
  return as_number(*v, symbol, key);
}

std::vector<double> number_list_member(const Json& record, const char* key, const std::string& symbol) {
  const Json* v = find_member(record, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) bad_member(symbol, key);
  std::vector<double> out;
  out.reserve(v->size());
  for (const Json& item : *v) out.push_back(as_number(item, symbol, key));
  return out;
}

std::string text_member(const Json& record, const char* key) {
  const Json* v = find_member(record, key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->is_number() ? number_text(*v) : v->dump();
}

Json copied(const Json& record, const char* key, Json fallback) {
  const Json* v = find_member(record, key);
  if (!v || v->is_null()) return fallback;
  return *v;
}

Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

Json number_array(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

const char* python_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

std::filesystem::path state_file_for_mode(const std::filesystem::path& account_root, const std::string& mode) {
  return account_root / (mode == "live" ? "orvo_state.json" : "orvo_state_demo.json");
}

Json _load_runtime_state(const EngineContext& context) {
  if (context.memory_state) return context.memory_state->is_object() ? *context.memory_state : Json::object();
  try {
    return read_json(context.state_path, Json::object());
  } catch (const std::exception& e) {
    log_error(*context.logs.error, fmt::format("读取运行状态失败: {}", e.what()));
    throw;
  }
}

void _save_runtime_state(const EngineContext& context, const Json& document) {
  if (context.memory_state) {
    *context.memory_state = document;
    return;
  }
  try {
    atomic_json(context.state_path, document);
  } catch (const std::exception& e) {
    log_error(*context.logs.error, fmt::format("保存运行状态失败: {}", e.what()));
    throw;
  }
}

namespace {

// The record's members in their order, each handed to `emit` (key, value);
// Json members by reference, so that forming the text copies nothing.
template <typename Emit>
void state_members(const SymbolTrader& t, double now, Emit&& emit) {
  emit("layer_sizes", t.layer_sizes);
  emit("manual_reduction_guard", t.manual_reduction_guard);
  emit("manual_adjustments", t.manual_adjustments);
  emit("manual_fill_ids", t.manual_fill_ids);
  emit("manual_reconcile_after_ms", Json(t.manual_reconcile_after_ms));
  emit("external_inventory", t.external_inventory);
  emit("parked_cycles", t.parked_cycles);
  emit("completed_cycles", t.completed_cycles);
  emit("execution_guard", t.execution_guard);
  emit("active_config", t.config);
  emit("pending_config", t.pending_config);
  emit("trade_mode", Json(t.trade_mode));
  emit("position_side", Json(t.position_side));
  emit("in_position", Json(t.in_position));
  emit("layer_idx", Json(t.layer_idx));
  emit("fill_prices", number_array(t.fill_prices));
  emit("layer_highs", number_array(t.layer_highs));
  emit("last_observed_price", optional_json(t.last_observed_price));
  emit("sleep_until", Json(t.sleep_until));
  emit("pending_exit_order_id", Json(t.pending_exit_order_id));
  emit("pending_exit_cl_ord_id", Json(t.pending_exit_cl_ord_id));
  emit("pending_exit_px", optional_json(t.pending_exit_px));
  emit("pending_exit_sz", Json(t.pending_exit_sz));
  emit("pending_exit_created_at", Json(t.pending_exit_created_at));
  emit("stop_block_long", Json(t.stop_block_long));
  emit("stop_block_short", Json(t.stop_block_short));
  emit("stop_trade_blocked", Json(t.stop_trade_blocked));
  emit("default_trade_mode", Json(t.default_trade_mode));
  emit("kdjgd", Json(t.kdjgd));
  emit("kdjgu", Json(t.kdjgu));
  emit("zsd", Json(t.zsd));
  emit("zsk", Json(t.zsk));
  emit("cwsx", Json(t.cwsx));
  emit("entrading", Json(t.entrading));
  emit("config_signature", Json(t.config_signature));
  emit("updated_at", Json(now));
}

}  // namespace

Json SymbolTrader::state_record() const { return state_record(epoch_seconds()); }

Json SymbolTrader::state_record(double now) const {
  Json r = Json::object();
  state_members(*this, now, [&r](const char* key, const Json& value) { r[key] = value; });
  return r;
}

void SymbolTrader::append_state_record(std::string& out, int depth, double now) const {
  DocumentObjectWriter writer(out, depth);
  state_members(*this, now, [&writer](const char* key, const Json& value) { writer.member(key, value); });
  writer.finish();
}

void SymbolTrader::_save_strategy_state() {
  // The whole document is read, edited and replaced as _load_runtime_state and
  // _save_runtime_state would, through the process's memo of the file, which
  // reads it only when it is no longer the file this process last wrote and
  // forms only this contract's record anew. A run that keeps its state in
  // memory edits that document instead.
  const double now = epoch_seconds();
  if (context_.memory_state) {
    Json& document = *context_.memory_state;
    if (!document.is_object()) document = Json::object();
    if (!document.contains("symbol_states") || !document["symbol_states"].is_object()) {
      document["symbol_states"] = Json::object();
    }
    document["symbol_states"][symbol] = state_record(now);
    return;
  }
  StateFileMemo& memo = state_file_memo(context_.state_path);
  std::lock_guard<std::mutex> hold(memo.mutex());
  try {
    memo.refresh();
  } catch (const std::exception& e) {
    log_error(*context_.logs.error, fmt::format("读取运行状态失败: {}", e.what()));
    throw;
  }
  try {
    std::string record;
    append_state_record(record, 2, now);  // a non-finite number fails here, before the file is touched
    memo.save_text(symbol, record);
  } catch (const std::exception& e) {
    log_error(*context_.logs.error, fmt::format("保存运行状态失败: {}", e.what()));
    throw;
  }
}

void SymbolTrader::_load_strategy_state() {
  const Json document = _load_runtime_state(context_);
  Json record = Json::object();
  if (document.is_object() && document.contains("symbol_states")) {
    const Json& states = document["symbol_states"];
    if (!states.is_object()) throw ValidationError(symbol + " 策略状态格式无效");
    auto it = states.find(symbol);
    if (it != states.end()) record = *it;
  } else if (!document.is_object()) {
    throw ValidationError(symbol + " 策略状态格式无效");
  }
  if (!record.is_object()) throw ValidationError(symbol + " 策略状态格式无效");

  const double now = epoch_seconds();

  // An open or pausing cycle keeps trading with the configuration it was opened
  // with; the configured one waits as the pending configuration.
  if (!record.empty() && record.contains("active_config") &&
      (holds_value(copied(record, "in_position", false)) || number_member(record, "sleep_until", 0, symbol) > now)) {
    const Json desired = config;
    Json active = record["active_config"];
    if (!active.is_object()) throw ValidationError(symbol + " 策略状态格式无效");
    active["entrading"] = desired.contains("entrading") ? desired["entrading"] : Json(true);
    active["cwsx"] = desired.contains("cwsx") ? desired["cwsx"] : Json(0);
    if (desired.contains("rollover_on_tp")) active["rollover_on_tp"] = desired["rollover_on_tp"];
    config = active;
    _build_martingale_vectors();
    pending_config = json_equal(desired, config) ? Json() : desired;
  }

  if (record.empty()) {
    trade_mode = default_trade_mode;
    position_side = default_trade_mode;
    _reset_position_state();
    last_observed_price.reset();
    _save_strategy_state();
    return;
  }

  {
    const std::string saved_mode = text_member(record, "trade_mode");
    trade_mode = (saved_mode == "long" || saved_mode == "short") ? saved_mode : "long";
    const std::string saved_side = text_member(record, "position_side");
    position_side = (saved_side == "long" || saved_side == "short") ? saved_side : trade_mode;
  }

  layer_sizes = copied(record, "layer_sizes", Json());
  manual_reduction_guard = copied(record, "manual_reduction_guard", Json());
  manual_adjustments = copied(record, "manual_adjustments", Json::array());
  manual_fill_ids = copied(record, "manual_fill_ids", Json::array());
  {
    const char* source = "manual_reconcile_after_ms";
    double floor_ms = number_member(record, source, 0, symbol);
    if (floor_ms == 0) {
      source = "updated_at";
      floor_ms = number_member(record, source, 0, symbol) * 1000;
    }
    if (floor_ms == 0) floor_ms = now * 1000;
    // A time past the 64-bit range is refused like any unreadable field.
    const auto whole = ledger::whole_ms(floor_ms);
    if (!whole) bad_member(symbol, source);
    manual_reconcile_after_ms = *whole;
  }
  external_inventory = copied(record, "external_inventory", Json());
  if (!external_inventory.is_null()) validate(external_inventory, symbol);
  const Json* parked = find_member(record, "parked_cycles");
  const Json* completed = find_member(record, "completed_cycles");
  if ((parked && !parked->is_array()) || (completed && !completed->is_array())) {
    throw ValidationError(kCycleStateInvalid);
  }
  parked_cycles = parked ? *parked : Json::array();
  completed_cycles = completed ? *completed : Json::array();
  execution_guard = copied(record, "execution_guard", Json());

  in_position = holds_value(copied(record, "in_position", false));
  {
    const Json* idx = find_member(record, "layer_idx");
    if (!idx || idx->is_null()) {
      layer_idx = -1;
    } else {
      auto reading = idx->is_number() || idx->is_string() ? integer_reading(*idx) : std::nullopt;
      // A fractional index names no layer: reading 1.5 as 1 would drop the
      // newest layer from the records while its position stays open.
      const bool fractional = idx->is_number_float() && std::trunc(idx->get<double>()) != idx->get<double>();
      // Beyond int the cast would wrap (4294967296 would read as layer 0).
      if (!reading || fractional || *reading < std::numeric_limits<int>::min() ||
          *reading > std::numeric_limits<int>::max()) {
        bad_member(symbol, "layer_idx");
      }
      layer_idx = static_cast<int>(*reading);
    }
  }
  fill_prices = number_list_member(record, "fill_prices", symbol);
  layer_highs = number_list_member(record, "layer_highs", symbol);
  last_observed_price = optional_number_member(record, "last_observed_price", symbol);
  sleep_until = number_member(record, "sleep_until", 0, symbol);
  pending_exit_order_id = text_member(record, "pending_exit_order_id");
  pending_exit_cl_ord_id = text_member(record, "pending_exit_cl_ord_id");
  pending_exit_px = optional_number_member(record, "pending_exit_px", symbol);
  pending_exit_sz = number_member(record, "pending_exit_sz", 0, symbol);
  pending_exit_created_at = number_member(record, "pending_exit_created_at", 0, symbol);
  stop_block_long = holds_value(copied(record, "stop_block_long", false));
  stop_block_short = holds_value(copied(record, "stop_block_short", false));
  stop_trade_blocked = holds_value(copied(record, "stop_trade_blocked", false));

  if (!in_position && !_same_range_config(record)) {
    trade_mode = default_trade_mode;
    position_side = default_trade_mode;
    last_observed_price.reset();
  }

  const size_t needed = layer_idx >= 0 ? static_cast<size_t>(layer_idx) + 1 : 0;
  if (in_position && (layer_idx < 0 || fill_prices.size() < needed || layer_highs.size() < needed)) {
    if (guarded_inventory() || !execution_guard.is_null()) {
      throw ValidationError(symbol + " 保存的分层状态不完整，禁止清空轮次并重开");
    }
    log_warning(*context_.logs.main, fmt::format("{} 保存的分层状态不完整，已重置持仓流程", symbol));
    _reset_position_state();
    position_side = trade_mode;
    _save_strategy_state();
    return;
  }

  if (in_position) {
    fill_prices.resize(needed);
    layer_highs.resize(needed);
    if (!layer_sizes.is_null()) (void)active_layer_sizes();  // raises kLayerSizesInvalid
  } else {
    fill_prices.clear();
    layer_highs.clear();
    position_side = trade_mode;
    layer_idx = -1;
    _clear_pending_exit_order();
  }

  if (!pending_config.is_null()) update_config(pending_config);

  log_info(*context_.logs.main, fmt::format("{} 读取策略状态: trade_mode={}, position_side={}, in_position={}, layer_idx={}, "
                     "pending_exit_order_id={}, stop_trade_blocked={}",
                     symbol, trade_mode, position_side, python_bool(in_position), layer_idx, pending_exit_order_id,
                     python_bool(stop_trade_blocked)));
}

}  // namespace harbrook
