#include "engine/instrument_check.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/contract_id.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "core/quantities.h"

namespace harbrook {
namespace {

std::string text(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return number_text(*it);
  return it->dump();
}

}  // namespace

void validate_instrument(SymbolTrader& trader, const Json& record) {
  const std::string& c = trader.symbol;
  if (!record.is_object() || text(record, "state") != "live") throw ConflictError(c + " 合约不存在或不可交易");
  if (text(record, "ctType") != "linear" || text(record, "ctVal").empty()) {
    throw ConflictError(c + " 仅支持有明确面值的线性合约");
  }
  const std::string inst_type = text(record, "instType");
  if (!inst_type.empty() && inst_type != instrument_type(Json(c))) throw ConflictError("合约类型与名称不一致");
  const std::string expires = text(record, "expTime");
  if (!expires.empty()) {
    char* end = nullptr;
    const double expires_ms = std::strtod(expires.c_str(), &end);
    // An expiry that cannot be read is treated as passed.
    if (end != expires.c_str() + expires.size() || !std::isfinite(expires_ms) ||
        expires_ms <= epoch_seconds() * 1000) {
      throw ConflictError(c + " 合约已到期");
    }
  }
  const std::string value_currency = text(record, "ctValCcy");
  if (!value_currency.empty() && value_currency != c.substr(0, c.find('-'))) {
    throw ConflictError(c + " 面值币种暂不支持，禁止估算名义价值");
  }
  const Json base = trader.config.is_object() && trader.config.contains("sz") ? trader.config["sz"] : Json(0.1);
  for (const double multiplier : trader.multipliers) {
    // Whole multipliers count as integers, so that a size reads as configured
    // (1.5 x 1 is 1.5, not 1.50).
    const Json factor = multiplier == std::floor(multiplier) && std::fabs(multiplier) < 1e15
                            ? Json(static_cast<long long>(multiplier))
                            : Json(multiplier);
    try {
      layer_size(base, factor, record);
    } catch (const ValidationError& e) {
      throw ConflictError(c + " " + e.what());
    }
  }
  const std::string tick_text = text(record, "tickSz");
  const std::optional<Decimal> tick = Decimal::parse(tick_text);
  const Decimal step = *Decimal::parse("1E" + std::to_string(-trader.jgjd));
  if (!tick || tick->sign() <= 0 || !step.is_multiple_of(*tick)) {
    throw ConflictError(c + " 价格精度不匹配 tickSz=" + tick_text);
  }
  trader.instrument = record;
}

}  // namespace harbrook
