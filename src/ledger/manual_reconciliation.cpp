#include "ledger/manual_reconciliation.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/contract_id.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "core/quantities.h"
#include "exchange/exchange_api.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"

namespace harbrook {

double ledger_now() { return current_clock().wall(); }

void ManualReconciliation::_ledger_pause(double seconds) { current_clock().pause(seconds); }

double ManualReconciliation::_ledger_monotonic() { return current_clock().monotonic(); }

Json ManualReconciliation::_read_position_rows() {
  Json positions = rows(account_api->positions(Json{{"instType", instrument_type(Json(symbol))}, {"instId", symbol}}));
  _note_checked_positions(positions);
  return positions;
}

void ManualReconciliation::_note_checked_positions(const Json& positions) {
  checked_positions = positions;
  checked_positions_at = ledger_now();
}

std::vector<double> ManualReconciliation::reduce_layers(const std::vector<double>& sizes, double reduction) {
  std::vector<Decimal> layers;
  for (double size : sizes) layers.push_back(Decimal::from_double(size));
  Decimal left = Decimal::from_double(reduction);
  if (left.sign() < 0) left = Decimal();
  for (auto layer = layers.rbegin(); layer != layers.rend() && left.sign() > 0; ++layer) {
    const Decimal taken = *layer < left ? *layer : left;
    *layer = *layer - taken;
    left = left - taken;
  }
  const Decimal tolerance = Decimal::from_double(kQuantityTolerance);
  if (left > tolerance) throw ValidationError("手动减仓超过可分配的策略数量");
  while (!layers.empty() && layers.back() <= tolerance) layers.pop_back();
  std::vector<double> out;
  for (const Decimal& layer : layers) out.push_back(layer.to_double());
  return out;
}

SideAmounts ManualReconciliation::totals(const std::string& contract, const Json& position_rows) {
  Decimal long_side;
  Decimal short_side;
  if (position_rows.is_array()) {
    for (const Json& row : position_rows) {
      if (ledger::text(row, "instId") != contract) continue;
      const Json& pos = ledger::member(row, "pos");
      const bool empty = pos.is_null() || (pos.is_string() && pos.get<std::string>().empty());
      const Decimal size = empty ? Decimal() : Decimal::from_double(quantity(pos));
      const std::string side = ledger::text(row, "posSide");
      if (side == "long") {
        long_side = long_side + size;
      } else if (side == "short") {
        short_side = short_side + size;
      } else if (!size.is_zero()) {
        throw ConflictError("手动减仓核对要求有效的双向仓位数据");
      }
    }
  }
  return SideAmounts{long_side.to_double(), short_side.to_double()};
}

std::vector<double> ManualReconciliation::active_layer_sizes() const {
  if (!in_position) return {};
  const size_t count = layer_idx >= 0 ? static_cast<size_t>(layer_idx) + 1 : 0;
  std::vector<double> sizes;
  if (layer_sizes.is_null()) {
    if (count > multipliers.size()) throw ValidationError(kLayerSizesInvalid);
    const Json base = config.is_object() && config.contains("sz") ? config["sz"] : Json(0.1);
    for (size_t i = 0; i < count; ++i) sizes.push_back(layer_size(base, Json(multipliers[i]), Json()));
    return sizes;
  }
  if (!layer_sizes.is_array() || layer_sizes.size() != count) throw ValidationError(kLayerSizesInvalid);
  for (const Json& size : layer_sizes) {
    if (!size.is_number() || !std::isfinite(size.get<double>()) || size.get<double>() <= 0) {
      throw ValidationError(kLayerSizesInvalid);
    }
    sizes.push_back(size.get<double>());
  }
  return sizes;
}

double ManualReconciliation::active_size() const {
  Decimal total;
  for (double size : active_layer_sizes()) total = total + Decimal::from_double(size);
  return total.to_double();
}

}  // namespace harbrook
