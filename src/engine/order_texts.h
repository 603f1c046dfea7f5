#pragma once
// Small text and number helpers shared by the trader's order execution, exit
// order and risk control code: how sides are named in messages, how amounts are
// rounded for messages, and how exchange answers are judged field by field.
//
//  side_text(side)        "多单" for long, "空单" for anything else
//  two_decimals(x)        the nearest value with two decimals (of the exact
//                         binary value, as printf rounds it)
//  code_text(answer)      an answer's `code` as text ("" when absent)
//  lower(text)            ASCII lower case

#include <string>

#include "core/json.h"

namespace harbrook::order_texts {

std::string side_text(const std::string& side);
double two_decimals(double value);
std::string code_text(const Json& answer);
std::string lower(std::string text);

}  // namespace harbrook::order_texts
