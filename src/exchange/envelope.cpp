#include "exchange/envelope.h"

#include <nlohmann/json.hpp>

namespace harbrook {

bool answer_ok(const Json& answer) {
  if (!answer.is_object()) return false;
  auto code = answer.find("code");
  if (code == answer.end() || !code->is_string() || code->get<std::string>() != "0") return false;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return false;
  for (const auto& row : *data) {
    if (!row.is_object()) return false;
  }
  return true;
}

std::string answer_code(const Json& answer) {
  if (!answer.is_object()) return "invalid";
  auto code = answer.find("code");
  if (code == answer.end() || code->is_null()) return "unknown";
  if (code->is_string()) return code->get<std::string>();
  return code->dump();
}

Json answer_data(const Json& answer) {
  if (!answer_ok(answer)) return Json::array();
  return answer["data"];
}

}  // namespace harbrook
