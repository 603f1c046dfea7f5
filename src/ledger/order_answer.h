#pragma once
// The order-answer check every order of the engine goes through, and the order
// side that closes a position side.
//
//  ensure_order_ok(answer, action)  ConflictError "{action}失败: {answer}" unless
//      the answer is a record whose code, as text, is "0"; "{action}订单未被接受:
//      {answer}" unless its data is a non-empty array of records that each carry
//      sCode "0" and a non-empty ordId. {answer} is the whole answer as one-line JSON (inline_json).
//  close_order_side(pos_side)       "sell" for long, "buy" for short.
//  open_order_side(pos_side)        "buy" for long, "sell" for short.

#include <string>

#include "core/json.h"

namespace harbrook {

void ensure_order_ok(const Json& answer, const std::string& action);
std::string close_order_side(const std::string& pos_side);
std::string open_order_side(const std::string& pos_side);

}  // namespace harbrook
