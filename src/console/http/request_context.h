#pragma once
// What the request guard establishes for one request and what handlers read:
// the request itself, the captured path parameters, the logged-in user and the
// session's CSRF token and digest, and the current trading account.
//
// Handlers answer with a Response (json_answer and friends) or raise
// ValidationError (400), ConflictError (409) or HttpError (its own status); any
// other exception becomes the fixed 500 answer.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the context holds a Json by value

#include "console/http/http_message.h"
#include "core/json.h"

namespace harbrook::console {

class App;
struct Route;

// A refusal with an explicit status and the user-facing message.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct RequestContext {
  RequestContext(App& app, const Request& request) : app(app), request(request) {}

  App& app;
  const Request& request;
  const Route* route = nullptr;
  std::map<std::string, std::string> params;

  std::string user;
  std::string csrf;
  std::string token;       // session digest
  std::string account_id;  // current trading account
  Json account;            // its trading_accounts row
  std::vector<std::string> allowed_accounts;  // operator console only

  // Path parameter; empty when absent.
  std::string param(const std::string& name) const;
  // The JSON body, which must be an object: a non-JSON content type answers 415,
  // unparsable text 400, anything but an object ValidationError "请求必须是 JSON 对象".
  Json body() const;
};

Response json_answer(const Json& value, int status = 200);
// {"error": message} with the status.
Response error_answer(const std::string& message, int status = 400);
Response redirect_answer(const std::string& location);

}  // namespace harbrook::console
