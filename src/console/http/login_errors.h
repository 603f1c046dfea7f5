#pragma once
// Login error codes shared by the page (?login_error=<code>) and the form login.

#include <string>

namespace harbrook::console {

inline constexpr const char* kCredentialsMessage = "账号或密码错误";
inline constexpr const char* kRateLimitMessage = "登录失败次数过多，请 5 分钟后重试";
inline constexpr const char* kCodeRequiredMessage = "已启用两步验证，请输入验证器上的动态验证码或一个恢复码";
inline constexpr const char* kWrongCodeMessage = "动态验证码错误或已使用，请输入验证器当前显示的验证码";

// The message of a code; empty for an unknown code.
std::string login_error_message(const std::string& code);
// The code of a form-login failure: `origin` for 403, `server` from 500, else the
// code whose message equals `message`, else `invalid`.
std::string login_error_code(int status, const std::string& message);

}  // namespace harbrook::console
