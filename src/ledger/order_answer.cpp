#include "ledger/order_answer.h"

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace harbrook {
namespace {

std::string code_text(const Json& code) {
  if (code.is_string()) return code.get<std::string>();
  if (code.is_number_integer() || code.is_number_unsigned()) return std::to_string(code.get<long long>());
  return code.is_null() ? "" : code.dump();
}

bool accepted_row(const Json& row) {
  if (!row.is_object()) return false;
  const auto s_code = row.find("sCode");
  if (s_code == row.end() || code_text(*s_code) != "0") return false;
  const auto ord_id = row.find("ordId");
  return ord_id != row.end() && ord_id->is_string() && !ord_id->get<std::string>().empty();
}

}  // namespace

void ensure_order_ok(const Json& answer, const std::string& action) {
  const std::string rendered = inline_json(answer);
  if (!answer.is_object() || !answer.contains("code") || code_text(answer["code"]) != "0") {
    throw ConflictError(action + "失败: " + rendered);
  }
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_array() || data->empty()) {
    throw ConflictError(action + "订单未被接受: " + rendered);
  }
  for (const Json& row : *data) {
    if (!accepted_row(row)) throw ConflictError(action + "订单未被接受: " + rendered);
  }
}

std::string close_order_side(const std::string& pos_side) { return pos_side == "short" ? "buy" : "sell"; }

std::string open_order_side(const std::string& pos_side) { return pos_side == "short" ? "sell" : "buy"; }

}  // namespace harbrook
