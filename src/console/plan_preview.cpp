#include "console/plan_preview.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config_schema.h"
#include "core/errors.h"
#include "core/quantities.h"
#include "engine/martingale_plan.h"

namespace harbrook::console {
namespace {

const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A number, or a number written as text (the exchange's fields); `fallback` otherwise.
double lenient(const Json& value, double fallback) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      size_t used = 0;
      double parsed = std::stod(value.get<std::string>(), &used);
      if (used == value.get_ref<const std::string&>().size() && std::isfinite(parsed)) return parsed;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Notional value of one contract at a price: ctVal x ctMult for linear contracts.
double unit_notional(const Json& instrument, double price) {
  double value = lenient(member(instrument, "ctVal"), 1);
  double multiplier = lenient(member(instrument, "ctMult"), 1);
  if (value <= 0) value = 1;
  if (multiplier <= 0) multiplier = 1;
  return std::max(price, 0.0) * value * multiplier;
}

// Rounded to `decimals` places, exact halves to the even digit.
double round_price(double price, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::nearbyint(price * scale) / scale;
}

double next_trigger(double base, double interval, bool long_side) {
  return long_side ? base / (1 + interval) : base / (1 - interval);
}

}  // namespace

Json ladder_preview(const Json& symbol_config, double price, const Json& instrument, const Json& equity) {
  validate_symbol(symbol_config);
  const MartingalePlan plan = derive_martingale_plan(symbol_config);
  const bool long_side = _normalize_trade_mode(member(symbol_config, "dkcs"), "long") == "long";
  const double leverage = symbol_leverage(symbol_config);
  const double zy = config_number(symbol_config, "zy", plan.tp_ratio);
  const int decimals = config_integer(symbol_config, "jgjd", 3);
  const double cwsx = config_number(symbol_config, "cwsx", 0);
  const Json base_size = member(symbol_config, "sz").is_null() ? Json(0.1) : member(symbol_config, "sz");
  const Json sizing_instrument = instrument.is_object() && instrument.contains("lotSz") ? instrument : Json();

  Json layers = Json::array();
  double fill = price;
  double cumulative = 0;
  double notional = 0;
  double cost = 0;
  bool sized = true;
  for (size_t i = 0; i < plan.multipliers.size(); ++i) {
    if (i > 0) fill = next_trigger(fill, plan.intervals[i - 1], long_side);
    Json layer = Json::object();
    layer["layer"] = i + 1;
    layer["multiplier"] = plan.multipliers[i];
    layer["trigger_move"] = i == 0 ? 0.0 : plan.intervals[i - 1];
    layer["price"] = round_price(fill, decimals);
    layer["distance"] = price > 0 ? (fill - price) / price : 0.0;
    try {
      const double size = layer_size(base_size, Json(plan.multipliers[i]), sizing_instrument);
      cumulative += size;
      notional += size * unit_notional(instrument, fill);
      cost += size * fill;
      layer["size"] = size;
    } catch (const ValidationError& error) {
      sized = false;
      layer["size"] = nullptr;
      layer["error"] = error.what();
    }
    layer["cumulative_size"] = cumulative;
    layer["cumulative_notional"] = notional;
    layer["margin"] = leverage > 0 ? notional / leverage : 0.0;
    layer["take_profit_price"] = round_price(long_side ? fill * (1 + zy) : fill * (1 - zy), decimals);
    layers.push_back(std::move(layer));
  }

  Json answer = Json::object();
  answer["side"] = long_side ? "long" : "short";
  answer["price"] = price;
  answer["leverage"] = leverage;
  answer["layers"] = std::move(layers);
  const double average = cumulative > 0 ? cost / cumulative : 0;
  const double last = plan.intervals.empty() ? 0 : plan.intervals.back();
  Json combined = Json::object();
  combined["average_price"] = average;
  combined["trigger_price"] = round_price(long_side ? average * (1 - last) : average * (1 + last), decimals);
  combined["take_profit_price"] =
      round_price(long_side ? average * (1 + plan.tp_ratio) : average * (1 - plan.tp_ratio), decimals);
  combined["tp_ratio"] = plan.tp_ratio;
  answer["combined_take_profit"] = std::move(combined);
  answer["max_notional"] = notional;
  answer["max_margin"] = leverage > 0 ? notional / leverage : 0.0;

  Json warnings = Json::array();
  if (!sized) warnings.push_back("部分层的下单量不满足合约步长或最小下单量，引擎将拒绝该层");
  if (cwsx > 0 && notional > cwsx + 1e-9) {
    warnings.push_back("全部层开满后名义仓位约 " + std::to_string(static_cast<long long>(std::lround(notional))) +
                       " USD，超过持仓上限 cwsx " + std::to_string(static_cast<long long>(std::lround(cwsx))) +
                       "；超出的层不会开仓");
  }
  const double equity_value = lenient(equity, -1);
  if (equity_value >= 0 && leverage > 0 && notional / leverage > equity_value) {
    warnings.push_back("全部层开满后所需保证金约 " +
                       std::to_string(static_cast<long long>(std::lround(notional / leverage))) +
                       " USD，超过账户权益 " + std::to_string(static_cast<long long>(std::lround(equity_value))) +
                       " USD");
  }
  const double stop = config_number(symbol_config, long_side ? "zsd" : "zsk", 0);
  if (stop > 0) {
    for (const Json& layer : answer["layers"]) {
      const double at = layer["price"].get<double>();
      if (long_side ? at <= stop : at >= stop) {
        warnings.push_back("第 " + std::to_string(layer["layer"].get<int>()) + " 层的触发价已越过止损价，该层不会被加仓");
        break;
      }
    }
  }
  answer["warnings"] = std::move(warnings);
  return answer;
}

Json position_view(const Json& state_record, const Json& symbol_config) {
  Json view = Json::object();
  const Json& active = member(state_record, "active_config").is_object() ? member(state_record, "active_config")
                                                                         : symbol_config;
  const Json& fills = member(state_record, "fill_prices");
  const Json& sizes = member(state_record, "layer_sizes");
  const int index = static_cast<int>(lenient(member(state_record, "layer_idx"), -1));
  const bool in_position = member(state_record, "in_position") == Json(true) && index >= 0 && fills.is_array() &&
                           static_cast<int>(fills.size()) > index;
  view["in_position"] = in_position;
  view["side"] = member(state_record, "position_side").is_string() ? member(state_record, "position_side") : Json();
  const Json& inventory = member(state_record, "external_inventory");
  if (inventory.is_object()) {
    const Json& orders = member(inventory, "orders");
    const Json& algos = member(inventory, "algos");
    view["external_inventory"] = Json{{"positions", member(inventory, "positions")},
                                      {"orders", orders.is_array() ? orders.size() : 0},
                                      {"algos", algos.is_array() ? algos.size() : 0}};
  }
  if (!in_position) return view;

  MartingalePlan plan;
  try {
    plan = derive_martingale_plan(active);
  } catch (const ValidationError&) {
    return view;
  }
  const bool long_side = view["side"] != "short";
  const int decimals = config_integer(active, "jgjd", 3);
  const double base = config_number(active, "sz", 0.1);
  double total = 0;
  double cost = 0;
  Json fill_prices = Json::array();
  for (int i = 0; i <= index; ++i) {
    const double fill = lenient(fills[i], 0);
    double size = sizes.is_array() && static_cast<int>(sizes.size()) > i
                      ? lenient(sizes[i], 0)
                      : base * (static_cast<size_t>(i) < plan.multipliers.size() ? plan.multipliers[i] : 0);
    total += size;
    cost += size * fill;
    fill_prices.push_back(fill);
  }
  const double average = total > 0 ? cost / total : 0;
  view["fill_prices"] = std::move(fill_prices);
  view["size"] = total;
  view["average_price"] = average;
  const size_t layers = plan.multipliers.size();
  if (static_cast<size_t>(index) + 1 < layers) {
    view["next_add_price"] = round_price(next_trigger(lenient(fills[index], 0), plan.intervals[index], long_side), decimals);
  } else {
    view["next_add_price"] = nullptr;
  }
  const double last = plan.intervals.empty() ? 0 : plan.intervals.back();
  const Json& resting = member(state_record, "pending_exit_px");
  if (!resting.is_null() && lenient(resting, 0) > 0) {
    view["take_profit_price"] = lenient(resting, 0);
    view["take_profit_resting"] = true;
  } else {
    view["take_profit_price"] =
        round_price(long_side ? average * (1 + plan.tp_ratio) : average * (1 - plan.tp_ratio), decimals);
    view["take_profit_resting"] = false;
  }
  view["take_profit_trigger"] = round_price(long_side ? average * (1 - last) : average * (1 + last), decimals);
  return view;
}

}  // namespace harbrook::console
