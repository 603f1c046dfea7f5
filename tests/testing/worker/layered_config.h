#pragma once
// The per-contract configuration the process-level scenarios trade with,
// chosen so that a price path of a few points walks through whole cycles:
// size 1, multipliers 1, 3, 9; intervals 0.0033, 0.0033, 0.01; zy 0.003;
// tp_ratio 0.0033; two price decimals; no position limit, no stop prices; a
// range (kdjgd 1, kdjgu 99999) that never switches unless overridden.

#include "core/json.h"
#include "engine/engine_fixture.h"

namespace harbrook::testing {

// The configuration above with `overrides` set over its top-level keys.
inline Json layered_test_config(const Json& overrides = Json::object()) {
  Json config = sample_config();
  config["sz"] = 1;
  config["cwsx"] = 0;
  config["kdjgd"] = 1;
  config["kdjgu"] = 99999;
  config["zy"] = 0.003;
  config["sjjg"] = 3800;
  config["martingale"] =
      Json{{"n", 3}, {"k", 3}, {"start", 1}, {"intervals", {0.0033, 0.0033, 0.01}}, {"tp_ratio", 0.0033}};
  for (auto& [key, value] : overrides.items()) config[key] = value;
  return config;
}

}  // namespace harbrook::testing
