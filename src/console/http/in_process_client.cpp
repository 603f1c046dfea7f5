#include "console/http/in_process_client.h"

#include "console/console_app.h"
#include "core/encoding.h"

namespace harbrook::console {

InProcessClient::InProcessClient(App& app, std::string remote_addr)
    : app_(app), remote_addr_(std::move(remote_addr)) {
  headers["Host"] = "localhost";
}

Response InProcessClient::send(const std::string& method, const std::string& target, std::string body,
                               const HeaderMap& extra) {
  Request request;
  request.method = method;
  auto question = target.find('?');
  request.path = url_decode(target.substr(0, question), false);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.headers = headers;
  for (const auto& [name, value] : extra) request.headers[name] = value;
  if (!cookies_.empty() && !request.headers.count("Cookie")) {
    std::string cookie;
    for (const auto& [name, value] : cookies_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    request.headers["Cookie"] = cookie;
  }
  request.body = std::move(body);
  request.remote_addr = remote_addr_;
  Response response = app_.handle(request);
  store_cookies(response);
  return response;
}

Response InProcessClient::get(const std::string& target, const HeaderMap& extra) {
  return send("GET", target, "", extra);
}

Response InProcessClient::post_json(const std::string& target, const Json& body, const HeaderMap& extra) {
  HeaderMap with_type = extra;
  if (!with_type.count("Content-Type")) with_type["Content-Type"] = "application/json";
  return send("POST", target, body.dump(), with_type);
}

Response InProcessClient::post_form(const std::string& target, const Fields& fields, const HeaderMap& extra) {
  std::string body;
  for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + percent_encode(name) + "=" + percent_encode(value);
  HeaderMap with_type = extra;
  if (!with_type.count("Content-Type")) with_type["Content-Type"] = "application/x-www-form-urlencoded";
  return send("POST", target, body, with_type);
}

Response InProcessClient::login(const std::string& username, const std::string& password, bool remember) {
  Response response = post_json("/api/login", Json{{"username", username}, {"password", password}, {"remember", remember}});
  if (response.status == 200) {
    Json answer = parse_json(response.body);
    headers["X-CSRF-Token"] = answer["csrf"].get<std::string>();
  }
  return response;
}

std::string InProcessClient::cookie(const std::string& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? std::string() : it->second;
}

void InProcessClient::store_cookies(const Response& response) {
  for (const auto& [header, value] : response.headers) {
    if (!equals_ignore_case(header, "Set-Cookie")) continue;
    auto semi = value.find(';');
    std::string pair = value.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string name = pair.substr(0, eq);
    std::string lowered = to_lower(value);
    bool removal = lowered.find("max-age=0") != std::string::npos || pair.size() == eq + 1;
    if (removal) {
      cookies_.erase(name);
    } else {
      cookies_[name] = pair.substr(eq + 1);
    }
  }
}

}  // namespace harbrook::console
