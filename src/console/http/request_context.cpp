#include "console/http/request_context.h"

#include "core/errors.h"

namespace harbrook::console {

std::string RequestContext::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

Json RequestContext::body() const {
  std::string type = request.media_type();
  bool json_type = type == "application/json" ||
                   (type.rfind("application/", 0) == 0 && type.size() > 5 && type.ends_with("+json"));
  if (!json_type) throw HttpError(415, "请求必须使用 JSON 格式");
  Json value;
  try {
    value = parse_json(request.body);
  } catch (const std::exception&) {
    throw HttpError(400, "请求内容不是有效的 JSON");
  }
  if (!value.is_object()) throw ValidationError("请求必须是 JSON 对象");
  return value;
}

Response json_answer(const Json& value, int status) {
  Response response;
  response.status = status;
  response.set_header("Content-Type", "application/json");
  response.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  response.body.push_back('\n');
  return response;
}

Response error_answer(const std::string& message, int status) {
  Json error = Json::object();
  error["error"] = message;
  return json_answer(error, status);
}

Response redirect_answer(const std::string& location) {
  Response response;
  response.status = 303;
  response.set_header("Location", location);
  response.set_header("Content-Type", "text/html; charset=utf-8");
  return response;
}

}  // namespace harbrook::console
