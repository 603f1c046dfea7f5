#include "ledger/cycle_ledger.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace harbrook {
namespace {

bool exactly_true(const Json& config, const char* key) {
  if (!config.is_object()) return false;
  auto it = config.find(key);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

bool non_empty_array(const Json& value) { return value.is_array() && !value.empty(); }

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

}  // namespace harbrook

// TRANSITIONAL: replaced by the position check's implementation.
namespace harbrook {
SideAmounts CycleLedger::expected_positions() { throw std::logic_error("expected_positions is not built yet"); }
}  // namespace harbrook
