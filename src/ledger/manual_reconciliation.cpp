#include "ledger/manual_reconciliation.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/decimal.h"
#include "core/errors.h"
#include "core/quantities.h"

namespace harbrook {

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
