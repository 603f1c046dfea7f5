#pragma once
// The console's own request and answer records, independent of any HTTP library:
// the socket server (http_server) and the in-process client both translate into
// these, so routing, the guard and cookies behave the same on either road.
//
// Header names compare case-insensitively. `path` is the decoded path; the raw
// query text is kept apart and decoded on demand.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbrook::console {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::string query;        // raw text after '?', without it
  HeaderMap headers;
  std::string body;
  std::string remote_addr;  // empty when there is no peer (in-process)

  // Empty when absent.
  std::string header(const std::string& name) const;
  // Media type of Content-Type, lower case, parameters dropped.
  std::string media_type() const;
  Fields query_fields() const;
  // Value of a query field; empty when absent.
  std::string query_value(std::string_view name) const;
  // Value of a cookie from the Cookie header; empty when absent.
  std::string cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  Fields headers;  // repeated names allowed (Set-Cookie)
  std::string body;

  // Replaces every header of that name.
  void set_header(const std::string& name, const std::string& value);
  void add_header(const std::string& name, const std::string& value);
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Percent-decoding; `plus_is_space` for form and query fields.
std::string url_decode(std::string_view text, bool plus_is_space);
// `a=1&b=2` fields, decoded, in order.
Fields parse_form(std::string_view text);

bool equals_ignore_case(std::string_view a, std::string_view b);
std::string to_lower(std::string_view text);

}  // namespace harbrook::console
