#include "console/http/login_errors.h"

namespace harbrook::console {
namespace {

struct LoginError {
  const char* code;
  const char* message;
};

constexpr LoginError kLoginErrors[] = {
    {"credentials", kCredentialsMessage},
    {"origin", "请求来源校验失败，请刷新登录页面后重试"},
    {"rate_limit", kRateLimitMessage},
    {"invalid", "登录请求无效，请重新输入"},
    {"code_required", kCodeRequiredMessage},
    {"code", kWrongCodeMessage},
    {"server", "服务异常，请稍后重试"},
};

}  // namespace

std::string login_error_message(const std::string& code) {
  for (const auto& error : kLoginErrors) {
    if (code == error.code) return error.message;
  }
  return {};
}

std::string login_error_code(int status, const std::string& message) {
  if (status == 403) return "origin";
  if (status >= 500) return "server";
  for (const auto& error : kLoginErrors) {
    if (message == error.message) return error.code;
  }
  return "invalid";
}

}  // namespace harbrook::console
