#include "core/contract_id.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook {

namespace {

constexpr const char* kNotTextMessage = "合约名称无效";
constexpr const char* kUnsupportedMessage =
    "支持 USDT/USDC 线性永续、线性交割合约及 USD X-Perps，例如 BTC-USD_UM_XPERP-310404";

bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes the base currency (1-24 of A-Z/0-9) and the following "-".
bool take_base(std::string_view& rest) {
  size_t n = 0;
  while (n < rest.size() && is_upper_alnum(rest[n])) ++n;
  if (n == 0 || n > 24 || n >= rest.size() || rest[n] != '-') return false;
  rest.remove_prefix(n + 1);
  return true;
}

bool take_prefix(std::string_view& rest, std::string_view prefix) {
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  return true;
}

bool is_six_digits(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), is_digit);
}

// Hand-written matcher: the accepted identifiers are regular but small, and
// the engine and console classify ids on hot paths.
const char* classify(std::string_view id) {
  std::string_view rest = id;
  if (!take_base(rest)) return nullptr;
  if (take_prefix(rest, "USDT-") || take_prefix(rest, "USDC-")) {
    if (rest == "SWAP") return "SWAP";
    return is_six_digits(rest) ? "FUTURES" : nullptr;
  }
  if (take_prefix(rest, "USD_UM_XPERP-")) return is_six_digits(rest) ? "FUTURES" : nullptr;
  return nullptr;
}

}  // namespace

std::string instrument_type(const Json& inst_id) {
  if (!inst_id.is_string()) throw ValidationError(kNotTextMessage);
  const char* type = classify(inst_id.get_ref<const std::string&>());
  if (type == nullptr) throw ValidationError(kUnsupportedMessage);
  return type;
}

std::vector<std::string> contract_types(const Json& inst_ids) {
  std::set<std::string> types;
  if (inst_ids.is_object()) {
    for (const auto& item : inst_ids.items()) types.insert(instrument_type(Json(item.key())));
  } else if (inst_ids.is_array()) {
    for (const Json& id : inst_ids) types.insert(instrument_type(id));
  } else {
    throw ValidationError(kNotTextMessage);
  }
  return {types.begin(), types.end()};
}

std::string contract_family(const std::string& inst_id) {
  size_t dash = inst_id.rfind('-');
  return dash == std::string::npos ? inst_id : inst_id.substr(0, dash);
}

}  // namespace harbrook
