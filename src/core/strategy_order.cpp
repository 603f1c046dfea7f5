#include "core/strategy_order.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace harbrook {

static_assert(std::string_view(kEngineTag).size() == 16, "the exchange takes tags of up to 16 characters");

bool is_strategy_order(const Json& order) {
  if (!order.is_object()) return false;
  auto id = order.find("clOrdId");
  if (id != order.end() && id->is_string() && id->get_ref<const std::string&>().rfind("ORVO", 0) == 0) return true;
  auto tag = order.find("tag");
  return tag != order.end() && tag->is_string() && tag->get_ref<const std::string&>() == kEngineTag;
}

}  // namespace harbrook
