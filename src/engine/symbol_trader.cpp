/*
 * Holds one contract's trader settings: it derives the plan from a private configuration, takes in
 * newer configurations, and clears position and exit-order state. A rebuild reads each value
 * before it assigns one, so a bad value changes nothing. An update branches on whether a cycle is
 * active: an idle trader replaces its configuration whole, while an active one takes over a few
 * members and parks the full new configuration in pending_config. Both branches write the state
 * file, and the active one rolls its fields back if a step throws.
 */
#include "engine/symbol_trader.h"

#include <spdlog/spdlog.h>

#include "core/log_files.h"

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "engine/json_equal.h"
#include "engine/martingale_plan.h"

namespace harbrook {
namespace {

// Returns a reference into the object, or to one shared null when the key is absent or the value
// is no object. Callers that edit the object afterwards must copy the result first.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// How Python-era logs printed a configuration value ("None" when absent).
std::string value_text(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_number()) return number_text(value);
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

SymbolTrader::SymbolTrader(const EngineContext& context, std::string symbol_id, const Json& cfg,
                           ExchangeClients clients)
    : context_(context) {
  trade_api = std::move(clients.trade_api);
  market_api = std::move(clients.market_api);
  account_api = std::move(clients.account_api);
  trade_log = context.logs.trade;
  symbol = std::move(symbol_id);
  config = cfg;  // a private deep copy
  config_signature = _config_signature(config);
  // Wall-clock seconds become epoch milliseconds, and the cast drops the fraction.
  manual_reconcile_after_ms = static_cast<std::int64_t>(epoch_seconds() * 1000);
  _build_martingale_vectors();
  // Runs last, so the saved record is loaded against a plan and thresholds that are already
  // derived.
  _load_strategy_state();
}

void SymbolTrader::_build_martingale_vectors() {
  MartingalePlan plan = derive_martingale_plan(config);

  // Everything is read before anything is assigned, so a bad value leaves the
  // previous plan in force.
  const double new_sjjg = config_number(config, "sjjg", 9800);
  const int new_jgjd = config_integer(config, "jgjd", 3);
  const double new_kdjgu = config_number(config, "kdjgu", 99999);
  const double new_kdjgd = config_number(config, "kdjgd", 0.002);
  const double new_zsd = config_number(config, "zsd", 0);
  const double new_zsk = config_number(config, "zsk", 0);
  const std::string new_default = _normalize_trade_mode(member_or_null(config, "dkcs"), "long");
  const double new_cwsx = config_number(config, "cwsx", 0);
  const bool new_entrading = _normalize_bool(member_or_null(config, "entrading"), true);

  // From here on there are only assignments of values already read, so plan, thresholds and
  // signature change together.
  multipliers = std::move(plan.multipliers);
  intervals = std::move(plan.intervals);
  tp_ratio = plan.tp_ratio;
  sjjg = new_sjjg;
  jgjd = new_jgjd;
  kdjgu = new_kdjgu;
  kdjgd = new_kdjgd;
  zsd = new_zsd;
  zsk = new_zsk;
  default_trade_mode = new_default;
  cwsx = new_cwsx;
  entrading = new_entrading;
  config_signature = _config_signature(config);
}

// The pause after a cycle counts as active too, so a configuration arriving during it takes the
// restricted path of update_config.
bool SymbolTrader::cycle_active() const { return in_position || sleep_until > epoch_seconds(); }

void SymbolTrader::update_config(const Json& new_config) {
  Json desired = new_config;
  // An equal configuration is skipped only when nothing is pending. If one is pending, going back
  // to the configuration in force must still run, to drop the pending one.
  if (json_equal(desired, config) && pending_config.is_null()) return;

  if (cycle_active()) {
    const Json old_config = config;
    const Json old_pending = pending_config;
    const bool old_entrading = entrading;
    const double old_cwsx = cwsx;
    const std::string old_signature = config_signature;
    const std::vector<double> old_intervals = intervals;
    const double old_tp_ratio = tp_ratio;
    // A copy, not a reference, because config is edited below and the old value is needed for the
    // log line.
    const Json old_zy = member_or_null(config, "zy");

    try {
      entrading = _normalize_bool(member_or_null(desired, "entrading"), true);
      cwsx = config_number(desired, "cwsx", 0);
      const Json& desired_entrading = member_or_null(desired, "entrading");
      // The member is kept as given only if it is a real boolean; otherwise the normalized value
      // is stored, so config agrees with the field in use.
      config["entrading"] = desired_entrading.is_boolean() ? desired_entrading : Json(entrading);
      const Json& desired_cwsx = member_or_null(desired, "cwsx");
      config["cwsx"] = desired_cwsx.is_number() ? desired_cwsx : Json(cwsx);
      if (desired.is_object() && desired.contains("zy")) config["zy"] = desired["zy"];

      const Json& dm = member_or_null(desired, "martingale");
      if (dm.is_object() && dm.contains("tp_ratio")) {
        tp_ratio = config_number(dm, "tp_ratio", tp_ratio);
        config["martingale"]["tp_ratio"] = dm["tp_ratio"];
      }
      const Json& am = member_or_null(config, "martingale");
      // Intervals are replaced only if n is unchanged and the count matches the multipliers in
      // force. With 5 multipliers, a list of 5 is taken over now, and a list of 6 stays in
      // pending_config.
      if (dm.is_object() && am.is_object() && json_equal(member_or_null(dm, "n"), member_or_null(am, "n")) &&
          dm.contains("intervals") && dm["intervals"].is_array() && dm["intervals"].size() == multipliers.size()) {
        intervals = number_list(dm["intervals"], "intervals");
        config["martingale"]["intervals"] = dm["intervals"];
      }
      if (desired.is_object() && desired.contains("rollover_on_tp")) config["rollover_on_tp"] = desired["rollover_on_tp"];

      config_signature = _config_signature(config);
      // Whatever was not taken over above leaves a difference, and then the whole desired
      // configuration waits, not just the differing members. If nothing differs, pending becomes
      // null.
      pending_config = json_equal(desired, config) ? Json() : desired;
      if (!json_equal(config, old_config) || !json_equal(pending_config, old_pending)) _save_strategy_state();
    } catch (...) {
      // The state may be half edited or unsaved here, so each field touched in the try block goes
      // back before the error reaches the caller.
      config = old_config;
      pending_config = old_pending;
      entrading = old_entrading;
      cwsx = old_cwsx;
      config_signature = old_signature;
      intervals = old_intervals;
      tp_ratio = old_tp_ratio;
      throw;
    }
    const Json& new_zy = member_or_null(config, "zy");
    if (!json_equal(old_zy, new_zy)) {
      log_info(*context_.logs.main, fmt::format("{} 单层止盈比例 zy 已应用于当前轮次：{} -> {}", symbol,
                         value_text(old_zy), value_text(new_zy)));
    }
    return;
  }

  const double old_kdjgd = kdjgd;
  const double old_kdjgu = kdjgu;
  const std::string old_default = default_trade_mode;
  const Json old_config = config;
  config = desired;
  try {
    _build_martingale_vectors();
  } catch (...) {
    // A configuration whose plan cannot be derived must not half-replace the
    // one in force.
    config = old_config;
    // Derives the fields again from the restored configuration, so config and plan match when the
    // error leaves.
    _build_martingale_vectors();
    throw;
  }
  pending_config = Json();
  // New thresholds or a new default direction make the old direction and last price meaningless.
  // With the price cleared, the next pass in range mode has no earlier price and cannot report a
  // crossing against the new limits.
  if (kdjgd != old_kdjgd || kdjgu != old_kdjgu || default_trade_mode != old_default) {
    trade_mode = default_trade_mode;
    position_side = default_trade_mode;
    last_observed_price.reset();
  }
  _save_strategy_state();
  log_info(*context_.logs.main, fmt::format("{} 参数已应用；现有风控锁保持不变", symbol));
}

// Changes memory only; the caller has to save. Layer index -1 means no layer, and a zero
// sleep_until also ends any pause, so cycle_active turns false.
void SymbolTrader::_reset_position_state() {
  layer_sizes = Json();
  in_position = false;
  layer_idx = -1;
  fill_prices.clear();
  layer_highs.clear();
  sleep_until = 0;
  _clear_pending_exit_order();
}

void SymbolTrader::_clear_pending_exit_order() {
  pending_exit_order_id.clear();
  pending_exit_cl_ord_id.clear();
  pending_exit_px.reset();
  pending_exit_sz = 0;
  pending_exit_created_at = 0;
  pending_exit_filled = 0;
}

// Either id is enough, since an order can be recorded under its client id before the exchange's
// own id is known.
bool SymbolTrader::_has_pending_exit_order() const {
  return !pending_exit_order_id.empty() || !pending_exit_cl_ord_id.empty();
}

// Thresholds are compared exactly, and a missing or non-numeric one counts as a different range.
// The direction comes from default_trade_mode, then dkcs, then "long".
bool SymbolTrader::_same_range_config(const Json& saved) const {
  const Json& saved_low = member_or_null(saved, "kdjgd");
  const Json& saved_high = member_or_null(saved, "kdjgu");
  if (!saved_low.is_number() || !saved_high.is_number()) return false;
  if (saved_low.get<double>() != kdjgd || saved_high.get<double>() != kdjgu) return false;
  Json saved_mode = member_or_null(saved, "default_trade_mode");
  if (saved_mode.is_null()) saved_mode = member_or_null(saved, "dkcs");
  if (saved_mode.is_null()) saved_mode = "long";
  return _normalize_trade_mode(saved_mode, "long") == default_trade_mode;
}

}  // namespace harbrook
