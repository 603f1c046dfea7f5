#pragma once
// Value equality of configurations as the engine means it: objects are equal
// when they hold the same keys with equal values in any order, numbers compare
// by value (1 equals 1.0), everything else as JSON compares.

#include "core/json.h"

namespace harbrook {

bool json_equal(const Json& a, const Json& b);

}  // namespace harbrook
