// The ledger's derived properties, the expected exchange position and its
// comparison with the exchange.

#include "ledger/cycle_ledger.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/errors.h"
#include "core/quantities.h"
#include "core/strategy_order.h"
#include "ledger/external_inventory.h"
#include "ledger/ledger_numbers.h"

namespace harbrook {

using ledger::amount;
using ledger::dec;
using ledger::member;
using ledger::text;

namespace {

bool exactly_true(const Json& config, const char* key) {
  if (!config.is_object()) return false;
  auto it = config.find(key);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

bool non_empty_array(const Json& value) { return value.is_array() && !value.empty(); }

const std::string& checked_side(const std::string& side) {
  if (side != "long" && side != "short") throw ValidationError(ledger::kAmountInvalid);
  return side;
}

}  // namespace

bool CycleLedger::rollover_enabled() const { return exactly_true(config, "rollover_on_tp"); }

bool CycleLedger::external_inventory_enabled() const { return !external_inventory.is_null(); }

bool CycleLedger::guarded_inventory() const {
  return rollover_enabled() || exactly_true(config, "shrink_to_limit") || non_empty_array(parked_cycles) ||
         external_inventory_enabled() || non_empty_array(manual_adjustments) || !manual_reduction_guard.is_null();
}

bool CycleLedger::has_exposure() const {
  return in_position || non_empty_array(parked_cycles) || !execution_guard.is_null() || external_inventory_enabled();
}

SideAmounts CycleLedger::expected_positions() {
  Decimal long_side;
  Decimal short_side;
  auto add = [&](const std::string& side, const Decimal& value) {
    if (checked_side(side) == "long") {
      long_side = long_side + value;
    } else {
      short_side = short_side + value;
    }
  };
  if (!external_inventory.is_null()) {
    validate(external_inventory, symbol);
    long_side = dec(quantity(external_inventory["positions"]["long"]));
    short_side = dec(quantity(external_inventory["positions"]["short"]));
  }
  if (in_position) {
    add(position_side, dec(active_size()));
    if (!pending_exit_order_id.empty()) add(position_side, -dec(pending_exit_filled));
  }
  if (parked_cycles.is_array()) {
    for (const Json& cycle : parked_cycles) add(text(cycle, "side"), dec(amount(member(cycle, "remaining"))));
  }
  return SideAmounts{long_side.to_double(), short_side.to_double()};
}

void CycleLedger::_check_registered_orders(const Json& orders) const {
  std::set<std::string> known;
  if (parked_cycles.is_array()) {
    for (const Json& cycle : parked_cycles) known.insert(text(cycle, "ordId"));
  }
  if (!external_inventory.is_null()) {
    for (const Json& order : member(external_inventory, "orders")) known.insert(text(order, "ordId"));
  }
  if (!pending_exit_order_id.empty()) known.insert(pending_exit_order_id);
  known.erase("");
  if (!orders.is_array()) return;
  for (const Json& order : orders) {
    if (text(order, "instId") != symbol || !is_strategy_order(order)) continue;
    if (!known.contains(text(order, "ordId"))) throw ConflictError("存在未登记到轮次的委托，请先对账");
  }
}

void CycleLedger::reconcile_cycles(const Json& positions, const Json& orders) {
  if (!execution_guard.is_null()) throw ConflictError("轮次订单确认未完成，禁止自动恢复交易，请先对账");
  const SideAmounts expected = expected_positions();

  Decimal actual_long;
  Decimal actual_short;
  if (positions.is_array()) {
    for (const Json& row : positions) {
      if (text(row, "instId") != symbol) continue;
      const Json& pos = member(row, "pos");
      std::optional<Decimal> value = Decimal();
      if (!(pos.is_null() || (pos.is_string() && pos.get<std::string>().empty()))) value = ledger::exact(pos);
      if (!value) throw ConflictError("交易所持仓数据异常");
      const Decimal size = value->abs();
      const std::string side = text(row, "posSide");
      if (side == "long") {
        actual_long = actual_long + size;
      } else if (side == "short") {
        actual_short = actual_short + size;
      } else if (!size.is_zero()) {
        throw ConflictError("交易所持仓数据异常");
      }
    }
  }

  std::string detail;
  const struct {
    const char* side;
    Decimal actual;
    double expected;
  } sides[] = {{"long", actual_long, expected.long_side}, {"short", actual_short, expected.short_side}};
  for (const auto& side : sides) {
    if (same_quantity(side.actual, dec(side.expected))) continue;
    if (!detail.empty()) detail += "；";
    detail += std::string(side.side) + " 实际 " + short_number_text(side.actual.to_double()) + " 张 / 策略与旧仓记录 " +
              short_number_text(side.expected) + " 张";
  }
  if (!detail.empty()) {
    throw ConflictError(symbol + " 实际持仓与当前轮次加旧轮剩余量不一致（" + detail +
                        "），暂停本轮交易，等待同步或人工对账");
  }
  if (!orders.is_null()) _check_registered_orders(orders);
}

}  // namespace harbrook
