// Capturing an inventory ledger from one exchange snapshot of a contract, and
// comparing two ledgers by what they hold.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"
#include "ledger/manual_reconciliation.h"

namespace harbrook {

using ledger::exact;
using ledger::member;
using ledger::text;

Json capture(const std::string& symbol, const Json& position_rows, const Json& order_rows, const Json& algos) {
  Decimal long_side;
  Decimal short_side;
  if (position_rows.is_array()) {
    for (const Json& row : position_rows) {
      if (text(row, "instId") != symbol) continue;
      const Json& pos = member(row, "pos");
      const Json size = pos.is_null() || (pos.is_string() && pos.get<std::string>().empty()) ? Json(0) : pos;
      quantity(size);
      const Decimal amount = exact(size).value();
      if (amount.is_zero()) continue;
      const std::string side = text(row, "posSide");
      if (side == "long") {
        long_side = long_side + amount;
      } else if (side == "short") {
        short_side = short_side + amount;
      } else {
        throw ValidationError("旧仓隔离要求双向持仓模式");
      }
    }
  }

  Json orders = Json::array();
  if (order_rows.is_array()) {
    for (const Json& row : order_rows) {
      if (text(row, "instId") != symbol) continue;
      Json order = Json::object();
      for (const char* key : kOrderKeys) order[key] = member(row, key);
      orders.push_back(std::move(order));
    }
  }

  Json ledger{{"version", 1},
              {"symbol", symbol},
              {"positions", {{"long", long_side.to_double()}, {"short", short_side.to_double()}}},
              {"orders", std::move(orders)},
              {"created_at", ledger_now()}};
  if (algos.is_array() && !algos.empty()) {
    const bool full_position =
        std::any_of(algos.begin(), algos.end(), [](const Json& a) { return text(a, "closeFraction") == "1"; });
    ledger["algos"] = algos;
    ledger["version"] = full_position ? 3 : 2;
  }
  validate(ledger, symbol);
  return ledger;
}

namespace {

bool same_number(const Json& a, const Json& b) {
  const auto x = exact(a);
  const auto y = exact(b);
  return x && y && *x == *y;
}

// The records of `array` sorted by the text of `key`.
std::vector<Json> sorted_by(const Json& array, const char* key) {
  std::vector<Json> out;
  if (array.is_array()) out.assign(array.begin(), array.end());
  std::stable_sort(out.begin(), out.end(), [key](const Json& a, const Json& b) { return text(a, key) < text(b, key); });
  return out;
}

}  // namespace

bool same_inventory(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  const Json& pa = member(a, "positions");
  const Json& pb = member(b, "positions");
  for (const char* side : {"long", "short"}) {
    if (!same_number(member(pa, side), member(pb, side))) return false;
  }
  if (sorted_by(member(a, "orders"), "ordId") != sorted_by(member(b, "orders"), "ordId")) return false;
  return sorted_by(member(a, "algos"), "algoId") == sorted_by(member(b, "algos"), "algoId");
}

}  // namespace harbrook
