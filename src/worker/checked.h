#pragma once
// checked(answer, action): the `data` records of an exchange answer the worker
// may rely on. ConflictError otherwise:
//  "<action>失败，OKX code=<code>，请核对对应环境的 API 权限及网络" when the answer
//    is not a record or its code is not "0" (code "unknown" when it has none,
//    "invalid" when the answer is not a record);
//  "<action>返回数据不完整，请等待重新核对" when data is not an array of records.

#include <string>

#include "core/json.h"

namespace harbrook::worker {

Json checked(const Json& answer, const std::string& action);
// The same for an answer the caller gives up: its data moves out instead of
// being copied (a large answer is then held once, not twice).
Json checked(Json&& answer, const std::string& action);

}  // namespace harbrook::worker
