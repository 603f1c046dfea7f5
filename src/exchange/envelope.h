#pragma once
// Judging an exchange answer envelope.
//
// An answer counts only if it is a JSON object whose `code` reads "0" and whose
// `data` is an array of objects. Callers that fail on anything else quote the
// code: answer_code gives the `code` text, "unknown" when the object has none,
// "invalid" when the answer is not an object at all.

#include <string>

#include "core/json.h"

namespace harbrook {

bool answer_ok(const Json& answer);
std::string answer_code(const Json& answer);

// `data` of an answer that answer_ok accepts; an empty array otherwise.
Json answer_data(const Json& answer);

}  // namespace harbrook
