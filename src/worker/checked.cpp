#include "worker/checked.h"

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "exchange/envelope.h"

namespace harbrook::worker {

namespace {

Json& checked_data(Json& answer, const std::string& action) {
  if (!answer.is_object() || answer_code(answer) != "0") {
    throw ConflictError(action + "失败，OKX code=" + answer_code(answer) + "，请核对对应环境的 API 权限及网络");
  }
  auto it = answer.find("data");
  bool records = it != answer.end() && it->is_array();
  if (records) {
    for (const Json& row : *it) records = records && row.is_object();
  }
  if (!records) throw ConflictError(action + "返回数据不完整，请等待重新核对");
  return *it;
}

}  // namespace

Json checked(const Json& answer, const std::string& action) {
  return checked_data(const_cast<Json&>(answer), action);
}

Json checked(Json&& answer, const std::string& action) { return std::move(checked_data(answer, action)); }

}  // namespace harbrook::worker
