// The request pipeline shared by the socket server and the in-process client.

#include <spdlog/spdlog.h>

#include "console/console_app.h"
#include "console/http/login_errors.h"
#include "core/errors.h"
#include "core/log_files.h"

namespace harbrook::console {
namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

}  // namespace

void add_security_headers(const Request& request, Response& response) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("X-Frame-Options", "DENY");
  bool page = response.status == 200 && request.path == "/";
  response.set_header("Referrer-Policy", page ? "same-origin" : "no-referrer");
  response.set_header("Content-Security-Policy", kContentSecurityPolicy);
}

bool is_form_login(const Request& request) {
  return request.method == "POST" && request.path == "/api/login" &&
         request.media_type() == "application/x-www-form-urlencoded";
}

Response form_login_failure(int status, const std::string& message) {
  return redirect_answer("/?login_error=" + login_error_code(status, message));
}

// The reason behind a 500 answer, kept in the console's log file (the answer
// only says to look there) and echoed to standard output.
void App::log_service_failure(const Request& request, const std::exception& error) {
  spdlog::error("console request failed: {} {}: {}", request.method, request.path, error.what());
  try {
    log_error_details(service_log(), "控制台请求失败：" + request.method + " " + request.path, error);
  } catch (const std::exception& unwritable) {
    spdlog::error("console log {} not written: {}", service_log_path().string(), unwritable.what());
  }
}

Response App::handle(const Request& request) {
  Response response;
  try {
    response = dispatch(request);
  } catch (const std::exception& error) {
    // dispatch maps handler failures itself; this only guards the mapping.
    log_service_failure(request, error);
    response = error_answer(kServiceFailureMessage, 500);
  }
  if (response.status >= 400 && is_form_login(request)) {
    std::string message;
    try {
      auto parsed = parse_json(response.body);
      if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) message = parsed["error"];
    } catch (const std::exception&) {
    }
    response = form_login_failure(response.status, message);
  }
  add_security_headers(request, response);
  if (request.method == "HEAD") response.body.clear();
  return response;
}

Response App::dispatch(const Request& request) {
  // Before anything else, static files included: a page that reached this
  // console under a name of its own (DNS rebinding) gets nothing.
  if (!allowed_hosts_.allows(request.header("Host"))) return error_answer(kHostRefusedMessage, 403);

  RouteMatch match = router_.match(request.method, request.path);
  size_t limit = match.route ? match.route->body_limit : kDefaultBodyLimit;
  if (request.body.size() > limit) return error_answer("请求内容过大", 413);

  RequestContext context(*this, request);
  context.route = match.route;
  context.params = match.params;

  // Released when this function returns, whatever the handler did.
  std::unique_lock<std::recursive_mutex> mutation(mutation_lock_, std::defer_lock);
  try {
    run_guard(*this, context, mutation);
    if (request.method == "OPTIONS") {
      if (!match.path_known) return error_answer("接口不存在", 404);
      Response allow;
      allow.status = 200;
      allow.set_header("Allow", match.allow + ", HEAD, OPTIONS");
      return allow;
    }
    if (!match.route) {
      if (match.path_known) return error_answer("请求方法不被允许", 405);
      return error_answer("接口不存在", 404);
    }
    return match.route->handler(context);
  } catch (const HttpError& error) {
    return error_answer(error.what(), error.status());
  } catch (const ValidationError& error) {
    return error_answer(error.what(), 400);
  } catch (const ConflictError& error) {
    return error_answer(error.what(), 409);
  } catch (const std::exception& error) {
    log_service_failure(request, error);
    return error_answer(kServiceFailureMessage, 500);
  }
}

}  // namespace harbrook::console
