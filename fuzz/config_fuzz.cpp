// The configuration validator on arbitrary documents: every rule either passes
// or raises ValidationError with its message; nothing else may escape. A
// document that passes must also give its warnings and every contract's
// leverage without error (the console relies on both after validation).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/config_schema.h"
#include "core/errors.h"
#include "core/json.h"
#include "fuzz_support.h"

using harbrook::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json document;
  try {
    document = harbrook::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const harbrook::JsonError&) {
    return 0;
  }
  // The same value as one contract's configuration reaches the rules directly.
  try {
    harbrook::validate_symbol(document);
  } catch (const harbrook::ValidationError&) {
  } catch (const std::exception& e) {
    harbrook::fuzz::require_expected(e);
  }
  try {
    harbrook::validate_config(document);
  } catch (const harbrook::ValidationError&) {
    return 0;
  } catch (const std::exception& e) {
    harbrook::fuzz::require_expected(e);
    return 0;
  }
  const Json warnings = harbrook::warnings_for(document);
  if (!warnings.is_array()) std::abort();
  for (const auto& item : document["symbols"].items()) {
    const double leverage = harbrook::symbol_leverage(item.value());
    if (!(leverage >= 1 && leverage <= 125)) std::abort();
  }
  return 0;
}
