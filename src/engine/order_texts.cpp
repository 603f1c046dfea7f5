#include "engine/order_texts.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace harbrook::order_texts {

std::string side_text(const std::string& side) { return side == "long" ? "多单" : "空单"; }

double two_decimals(double value) {
  if (!std::isfinite(value)) return value;
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::strtod(buffer, nullptr);
}

std::string code_text(const Json& answer) {
  if (!answer.is_object()) return "";
  auto it = answer.find("code");
  if (it == answer.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return std::to_string(it->get<long long>());
  return it->dump();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace harbrook::order_texts
