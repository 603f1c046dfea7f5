// Login, session information, logout and password change.

#include <cstdlib>

#include "console/console_app.h"
#include "console/http/login_errors.h"
#include "console/http/login_limit.h"
#include "console/routes/routes.h"
#include "console/http/second_factor.h"
#include "core/config_schema.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/password_hash.h"
#include "core/random.h"
#include "core/version.h"

namespace harbrook::console {
namespace {

constexpr double kRememberSeconds = 604800;
constexpr double kSessionSeconds = 28800;
constexpr size_t kMaxPasswordChars = 256;
// A name offered at a failed login is kept in the audit up to this length.
constexpr size_t kAuditNameChars = 64;
constexpr const char* kPasswordRateLimitMessage = "密码错误次数过多，请 5 分钟后重试";

// Verified against when the user does not exist, so that an unknown name costs
// the same scrypt work as a wrong password and timing tells nothing.
const std::string& decoy_hash() {
  static const std::string hash = create_password_hash(random_token(16));
  return hash;
}

// Number of Unicode characters of UTF-8 text (continuation bytes not counted).
size_t char_count(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// At most `limit` characters of text offered as a name, as valid UTF-8: a byte
// that starts no well-formed sequence becomes U+FFFD.
std::string audit_name(const std::string& text, size_t limit) {
  std::string out;
  size_t characters = 0;
  for (size_t i = 0; i < text.size() && characters < limit; ++characters) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    bool whole = length > 0 && i + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole && length > 2) {
      // No overlong forms, surrogates or code points past U+10FFFF.
      const unsigned char second = static_cast<unsigned char>(text[i + 1]);
      whole = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F) &&
              !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
    }
    if (whole) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool cookie_secure() {
  const char* value = std::getenv("COOKIE_SECURE");
  return value && equals_ignore_case(value, "true");
}

std::string session_cookie(const char* name, const std::string& value, double lifetime) {
  std::string cookie = std::string(name) + "=" + value + "; Max-Age=" + std::to_string(static_cast<long long>(lifetime)) +
                       "; Path=/; HttpOnly; SameSite=Strict";
  if (cookie_secure()) cookie += "; Secure";
  return cookie;
}

std::string cleared_cookie(const char* name) {
  std::string cookie = std::string(name) +
                       "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; HttpOnly; SameSite=Strict";
  if (cookie_secure()) cookie += "; Secure";
  return cookie;
}

struct LoginForm {
  Json username;
  Json password;
  Json code;
  bool remember = false;
  bool form = false;
};

LoginForm read_login(const RequestContext& context) {
  LoginForm login;
  login.username = "";
  login.password = "";
  login.code = "";
  if (context.request.media_type() == "application/x-www-form-urlencoded") {
    login.form = true;
    for (const auto& [key, value] : parse_form(context.request.body)) {
      // The first occurrence of a field wins, as form readers do.
      if (key == "username" && login.username == "") login.username = value;
      if (key == "password" && login.password == "") login.password = value;
      if (key == "code" && login.code == "") login.code = value;
      if (key == "remember" && !login.remember) login.remember = value == "on";
    }
    return login;
  }
  Json body = context.body();
  if (body.contains("username")) login.username = body["username"];
  if (body.contains("password")) login.password = body["password"];
  if (body.contains("code")) login.code = body["code"];
  if (body.contains("remember")) {
    if (!body["remember"].is_boolean()) throw ValidationError("保持登录选项无效");
    login.remember = body["remember"].get<bool>();
  }
  return login;
}

std::string client_address(const RequestContext& context) {
  return context.request.remote_addr.empty() ? "local" : context.request.remote_addr;
}

enum class LoginOutcome { kIn, kWrongPassword, kCodeMissing, kWrongCode };

// The guard takes no mutation lock for the login: the scrypt verification runs
// outside it, between two short groups that hold it. The first counts the
// attempt (so that parallel guesses cannot exceed a window's five), the second
// settles it: a session and a device cookie, or the failure's audit row.
Response login(RequestContext& context) {
  App& app = context.app;
  LoginForm form = read_login(context);
  double lifetime = form.remember ? kRememberSeconds : kSessionSeconds;
  if (!form.username.is_string() || !form.password.is_string() ||
      char_count(form.password.get<std::string>()) > kMaxPasswordChars) {
    throw HttpError(401, kCredentialsMessage);
  }
  const std::string username = form.username.get<std::string>();
  const std::string password = form.password.get<std::string>();
  const std::string code = form.code.is_string() ? trim(form.code.get<std::string>()) : std::string();
  const std::string address = client_address(context);
  const std::string device_cookie = context.request.cookie(kDeviceCookieName);

  std::string key;
  std::string stored;
  bool known = false;
  {
    std::lock_guard mutation(app.mutation_lock());
    auto db = app.db();
    Transaction group(*db, Transaction::kImmediate);
    const double now = app.now();
    key = device_key(*db, device_cookie, username);
    if (key.empty()) key = name_key(username);
    if (attempts_exhausted(*db, key, now)) throw HttpError(429, kRateLimitMessage);
    record_failed_attempt(*db, key, now);
    {
      Statement user(*db, "SELECT password FROM users WHERE name = ?");
      user.bind(1, username);
      if (user.step()) {
        stored = user.text(0);
        known = true;
      }
    }
    group.commit();
  }

  const bool password_right = verify_password_hash(known ? stored : decoy_hash(), password) && known;

  LoginOutcome outcome = LoginOutcome::kWrongPassword;
  std::string token = random_token(32);
  std::string csrf = random_token(32);
  std::string device;
  {
    std::lock_guard mutation(app.mutation_lock());
    auto db = app.db();
    Transaction group(*db, Transaction::kImmediate);
    const double now = app.now();
    if (password_right) {
      const bool second = second_factor_state(*db, username).enabled;
      if (!second) {
        outcome = LoginOutcome::kIn;
      } else if (code.empty()) {
        outcome = LoginOutcome::kCodeMissing;
      } else {
        outcome = accept_second_factor(*db, app.data_dir(), username, code, now) ? LoginOutcome::kIn
                                                                                   : LoginOutcome::kWrongCode;
      }
    }
    if (outcome == LoginOutcome::kIn) {
      clear_attempts(*db, key);
      Statement(*db, "DELETE FROM sessions WHERE expires < ?").bind(1, now).run();
      std::string previous = context.request.cookie(app.session_cookie_name());
      if (!previous.empty()) {
        Statement(*db, "DELETE FROM sessions WHERE token = ?").bind(1, app.session_digest(previous)).run();
      }
      Statement insert(*db, "INSERT INTO sessions (token, user, csrf, expires) VALUES (?, ?, ?, ?)");
      insert.bind(1, app.session_digest(token)).bind(2, username).bind(3, csrf).bind(4, now + lifetime).run();
      device = new_device_cookie(*db, username);
    } else if (outcome == LoginOutcome::kCodeMissing) {
      // The password was right: nothing was guessed yet.
      refund_attempt(*db, key);
    } else {
      // Who tried and from where; never what was offered as the password.
      Json detail = Json::object();
      detail["username"] = audit_name(username, kAuditNameChars);
      detail["address"] = address;
      std::string label = app.is_operator() ? kOperatorPrefix : "";
      label += "登录失败";
      audit_failed_login(*db, label, detail, now);
    }
    group.commit();
  }
  if (outcome == LoginOutcome::kWrongPassword) throw HttpError(401, kCredentialsMessage);
  if (outcome == LoginOutcome::kCodeMissing) throw HttpError(401, kCodeRequiredMessage);
  if (outcome == LoginOutcome::kWrongCode) throw HttpError(401, kWrongCodeMessage);
  app.audit_as(username, "default", "登录");

  Response response;
  if (form.form) {
    response = redirect_answer("/");
  } else {
    Json answer = Json::object();
    answer["user"] = username;
    answer["csrf"] = csrf;
    response = json_answer(answer);
  }
  response.add_header("Set-Cookie", session_cookie(app.session_cookie_name(), token, lifetime));
  response.add_header("Set-Cookie", device_cookie_header(device, cookie_secure()));
  return response;
}

Response session_info(RequestContext& context) {
  App& app = context.app;
  Json answer = Json::object();
  answer["user"] = context.user;
  answer["csrf"] = context.csrf;
  std::string primary;
  {
    auto db = app.db();
    primary = primary_account(*db);
  }
  if (app.is_operator()) {
    answer["primary_account_id"] = primary;
    answer["version"] = kReleaseId;
    answer["console"] = "operator";
    return json_answer(answer);
  }
  answer["fields"] = field_table();
  Json defaults = default_symbol_config();
  defaults["rollover_on_tp"] = true;
  answer["symbol_defaults"] = std::move(defaults);
  answer["primary_account_id"] = primary;
  answer["version"] = kReleaseId;
  answer["strategy_templates"] = app.strategy_template_list();
  return json_answer(answer);
}

Response logout(RequestContext& context) {
  App& app = context.app;
  {
    auto db = app.db();
    Statement(*db, "DELETE FROM sessions WHERE token = ?").bind(1, context.token).run();
  }
  Response response = json_answer(Json{{"ok", true}});
  response.add_header("Set-Cookie", cleared_cookie(app.session_cookie_name()));
  return response;
}

// Settings that need the current password (password change, the second
// factor's enrolment and removal): a wrong one counts like a failed login
// under the user's name and answers "当前密码错误"; five within the window
// refuse even the right one. REQUIRES: the mutation lock (the guard's).
void check_current_password(RequestContext& context, const std::string& password) {
  App& app = context.app;
  const std::string key = name_key(context.user);
  auto db = app.db();
  Transaction group(*db, Transaction::kImmediate);
  const double now = app.now();
  if (attempts_exhausted(*db, key, now)) throw HttpError(429, kPasswordRateLimitMessage);
  std::string stored;
  {
    Statement user(*db, "SELECT password FROM users WHERE name = ?");
    user.bind(1, context.user);
    if (user.step()) stored = user.text(0);
  }
  if (stored.empty() || !verify_password_hash(stored, password)) {
    record_failed_attempt(*db, key, now);
    group.commit();
    throw ValidationError("当前密码错误");
  }
  clear_attempts(*db, key);
  group.commit();
}

Response change_password(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  bool valid = body.contains("new") && body["new"].is_string() && body.contains("old") && body["old"].is_string();
  if (valid) {
    size_t length = char_count(body["new"].get<std::string>());
    valid = length >= 8 && length <= 128;
  }
  if (!valid) throw ValidationError("新密码应为 8 至 128 个字符");

  std::lock_guard mutation(app.mutation_lock());
  check_current_password(context, body["old"].get<std::string>());
  {
    auto db = app.db();
    Transaction group(*db, Transaction::kImmediate);
    Statement(*db, "UPDATE users SET password = ? WHERE name = ?")
        .bind(1, create_password_hash(body["new"].get<std::string>()))
        .bind(2, context.user)
        .run();
    Statement(*db, "DELETE FROM sessions WHERE user = ?").bind(1, context.user).run();
    group.commit();
  }
  app.audit(context, "修改密码");
  Response response = json_answer(Json{{"ok", true}});
  response.add_header("Set-Cookie", cleared_cookie("orvo_session"));
  return response;
}

Json second_factor_answer(App& app, const std::string& user) {
  SecondFactorState state;
  {
    auto db = app.db();
    state = second_factor_state(*db, user);
  }
  return Json{{"enabled", state.enabled}, {"pending", state.pending}, {"recovery_left", state.recovery_left}};
}

std::string text_field(const Json& body, const char* name) {
  return body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : std::string();
}

Response two_factor_status(RequestContext& context) { return json_answer(second_factor_answer(context.app, context.user)); }

// Begins an enrolment: a new secret, shown once as text and as a QR code.
Response two_factor_setup(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  check_current_password(context, text_field(body, "password"));
  std::string secret;
  {
    auto db = app.db();
    Transaction group(*db, Transaction::kImmediate);
    secret = begin_enrolment(*db, app.data_dir(), context.user, app.now());
    group.commit();
  }
  const std::string uri = totp_uri(context.user, secret);
  Json answer = Json::object();
  answer["secret"] = secret;
  answer["uri"] = uri;
  answer["qr"] = "data:image/svg+xml;base64," + base64_encode(qr_svg(uri));
  return json_answer(answer);
}

Response two_factor_confirm(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  std::vector<std::string> codes;
  {
    auto db = app.db();
    Transaction group(*db, Transaction::kImmediate);
    codes = confirm_enrolment(*db, app.data_dir(), context.user, text_field(body, "code"), app.now());
    group.commit();
  }
  app.audit(context, "启用两步验证");
  Json answer = second_factor_answer(app, context.user);
  answer["recovery_codes"] = codes;
  return json_answer(answer);
}

// Removal needs the password and a current code (or a recovery code).
Response two_factor_disable(RequestContext& context) {
  App& app = context.app;
  Json body = context.body();
  check_current_password(context, text_field(body, "password"));
  {
    auto db = app.db();
    Transaction group(*db, Transaction::kImmediate);
    const double now = app.now();
    if (!second_factor_state(*db, context.user).enabled) throw ConflictError("两步验证未启用");
    if (!accept_second_factor(*db, app.data_dir(), context.user, text_field(body, "code"), now)) {
      record_failed_attempt(*db, name_key(context.user), now);
      group.commit();
      throw ValidationError(kWrongCodeMessage);
    }
    remove_second_factor(*db, context.user);
    group.commit();
  }
  app.audit(context, "停用两步验证");
  return json_answer(second_factor_answer(app, context.user));
}

}  // namespace

void install_auth_routes(App& app) {
  app.router().add("POST", "/api/login", "login", login);
  app.router().add("GET", "/api/session", "session_info", session_info);
  app.router().add("POST", "/api/logout", "logout", logout);
  app.router().add("POST", "/api/password", "change_password", change_password);
  app.router().add("GET", "/api/two-factor", "two_factor_status", two_factor_status);
  app.router().add("POST", "/api/two-factor/setup", "two_factor_setup", two_factor_setup);
  app.router().add("POST", "/api/two-factor/confirm", "two_factor_confirm", two_factor_confirm);
  app.router().add("POST", "/api/two-factor/disable", "two_factor_disable", two_factor_disable);
}

}  // namespace harbrook::console
