#pragma once
// A client that drives a console application without any socket: requests go
// straight to App::handle, and the client keeps the cookies the answers set
// (honouring Max-Age=0 and past expiry as removal), like a browser would. Used
// by the offline self-test and by tests.
//
// `headers` are sent with every request (for example X-CSRF-Token and
// X-Account-ID); login() sets X-CSRF-Token from a successful answer.
// Not thread-safe: one client per thread.

#include <map>
#include <string>

#include "console/http/http_message.h"
#include "core/json.h"

namespace harbrook::console {

class App;

class InProcessClient {
 public:
  explicit InProcessClient(App& app, std::string remote_addr = "");

  Response get(const std::string& target, const HeaderMap& extra = {});
  Response post_json(const std::string& target, const Json& body, const HeaderMap& extra = {});
  Response post_form(const std::string& target, const Fields& fields, const HeaderMap& extra = {});
  // `target` is the path with an optional query; the path part is percent-decoded.
  Response send(const std::string& method, const std::string& target, std::string body = "",
                const HeaderMap& extra = {});

  // JSON login; on success remembers the CSRF token for later requests.
  Response login(const std::string& username, const std::string& password, bool remember = false);

  std::string cookie(const std::string& name) const;
  void set_cookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
  void clear_cookies() { cookies_.clear(); }

  HeaderMap headers;

 private:
  void store_cookies(const Response& response);

  App& app_;
  std::string remote_addr_;
  std::map<std::string, std::string> cookies_;
};

}  // namespace harbrook::console
