// The trader's view of its real exchange position, read anew for every
// decision (never cached): contracts and notional held on one side of the
// contract, or nothing when the answer cannot be trusted. Also the notional
// value of one contract, the lenient number reading of exchange fields and the
// throttled log lines of the risk controls.

#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/contract_id.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "core/log_files.h"
#include "engine/order_texts.h"
#include "engine/symbol_trader.h"

namespace harbrook {
namespace {

using order_texts::code_text;
using order_texts::lower;

// A strictly read number: a JSON number (not a boolean) or a decimal text.
std::optional<double> strict_number(const Json& value) {
  if (value.is_number() && !value.is_boolean()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  auto d = Decimal::parse(value.get<std::string>());
  if (!d) return std::nullopt;
  return d->to_double();
}

double steady_seconds() { return current_clock().monotonic(); }

}  // namespace

double SymbolTrader::_safe_float(const Json& value, double fallback) {
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return fallback;
  const std::string text = value.get<std::string>();
  if (text.empty()) return fallback;
  const char* begin = text.c_str();
  char* end = nullptr;
  const double parsed = std::strtod(begin, &end);
  while (end != nullptr && *end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == begin || end == nullptr || *end != '\0') return fallback;
  return parsed;
}

std::optional<SymbolTrader::PositionSnapshot> SymbolTrader::_get_actual_position_snapshot(const std::string& side) {
  Json answer;
  try {
    if (!account_api) throw ConflictError("未配置交易所客户端");
    answer = account_api->positions(Json{{"instType", instrument_type(Json(symbol))}, {"instId", symbol}});
  } catch (const std::exception& e) {
    log_error(*context_.logs.error, fmt::format("{} 查询真实仓位异常: {}", symbol, e.what()));
    return std::nullopt;
  }
  if (!answer.is_object() || code_text(answer) != "0" || !answer.contains("data") || !answer["data"].is_array()) {
    log_warning(*context_.logs.main, fmt::format("{} 查询真实仓位失败，保留策略状态: {}", symbol, inline_json(answer)));
    return std::nullopt;
  }

  double total_pos = 0;
  double total_notional = 0;
  for (const Json& item : answer["data"]) {
    if (!item.is_object()) return std::nullopt;
    if (item.contains("instId") && !(item["instId"].is_string() && item["instId"].get<std::string>() == symbol)) {
      continue;
    }
    const std::optional<double> pos = item.contains("pos") ? strict_number(item["pos"]) : std::nullopt;
    if (!pos || !std::isfinite(*pos)) {
      log_error(*context_.logs.error, fmt::format("{} 真实仓位数量无效，保留策略状态", symbol));
      return std::nullopt;
    }
    const std::string pos_side =
        item.contains("posSide") && item["posSide"].is_string() ? lower(item["posSide"].get<std::string>()) : "";
    const bool one_way = pos_side.empty() || pos_side == "net";
    if (*pos != 0 && !one_way && pos_side != "long" && pos_side != "short") return std::nullopt;

    double counted = 0;
    if (pos_side == side) {
      counted = std::fabs(*pos);
    } else if (one_way) {
      // A one-way row holds longs as positive and shorts as negative amounts.
      if (side == "long" && *pos > 0) counted = *pos;
      if (side == "short" && *pos < 0) counted = -*pos;
    }
    if (counted == 0) continue;

    double notional = std::fabs(_safe_float(item.value("notionalUsd", Json()), 0));
    if (!(notional > 0)) {
      double price = _safe_float(item.value("markPx", Json()), last_price);
      if (!(price > 0)) price = _safe_float(item.value("avgPx", Json()), last_price);
      try {
        notional = counted * _position_unit_notional(std::nullopt, price);
      } catch (const ValidationError&) {
        return std::nullopt;
      }
    }
    total_pos += counted;
    total_notional += notional;
  }
  if (!std::isfinite(total_pos) || !std::isfinite(total_notional)) return std::nullopt;
  return PositionSnapshot{total_pos, total_notional};
}

std::optional<double> SymbolTrader::_get_actual_position_size(const std::string& side) {
  auto snapshot = _get_actual_position_snapshot(side);
  if (!snapshot) return std::nullopt;
  return snapshot->pos;
}

double SymbolTrader::_position_unit_notional(const std::optional<PositionSnapshot>& snapshot, double price) const {
  if (snapshot && snapshot->notional > 0 && snapshot->pos > 0) return snapshot->notional / snapshot->pos;
  constexpr const char* kMissing = "缺少合约面值，禁止估算新仓名义金额";
  if (!instrument.is_object() || instrument.value("ctType", Json()) != Json("linear")) throw ValidationError(kMissing);
  // A missing face value is refused rather than guessed: a guess that is too
  // small would let entries pass the position limit.
  const std::optional<double> face = instrument.contains("ctVal") ? strict_number(instrument["ctVal"]) : std::nullopt;
  if (!face || !std::isfinite(*face) || !(*face > 0)) throw ValidationError(kMissing);
  double multiplier = _safe_float(instrument.value("ctMult", Json()), 1);
  if (!(multiplier > 0) || !std::isfinite(multiplier)) multiplier = 1;
  return std::max(price, 0.0) * *face * multiplier;
}

void SymbolTrader::_log_throttled(const std::string& key, const std::string& message, double period_seconds,
                                  const std::string& log, const std::string& event) {
  const double now = throttle_clock ? throttle_clock() : steady_seconds();
  auto it = throttle_marks_.find(key);
  const bool due = it == throttle_marks_.end() || now - it->second.at >= period_seconds || it->second.event != event;
  if (!due) return;
  const bool to_stop = log == "stop" || (log.empty() && key.rfind("stop", 0) == 0);
  log_info(to_stop ? *context_.logs.stop : *context_.logs.trade, message);
  throttle_marks_[key] = ThrottleMark{now, event};
}

}  // namespace harbrook
