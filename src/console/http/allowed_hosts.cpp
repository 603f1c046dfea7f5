#include "console/http/allowed_hosts.h"

#include <algorithm>

#include "console/http/http_message.h"

namespace harbrook::console {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_port(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Characters of a registered name or an IPv4 address.
bool is_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool is_ipv6(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

}  // namespace

std::optional<std::string> AllowedHosts::host_name(std::string_view value) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || !is_ipv6(value.substr(1, close - 1))) return std::nullopt;
    host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else if (std::count(value.begin(), value.end(), ':') > 1) {
    // A bare IPv6 address, as a listening address or a configured entry.
    if (!is_ipv6(value)) return std::nullopt;
    return "[" + to_lower(value) + "]";
  } else {
    const size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    if (!is_name(host)) return std::nullopt;
  }
  if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
  return to_lower(host);
}

AllowedHosts::AllowedHosts(std::string_view extra) {
  names_ = {"localhost", "127.0.0.1", "[::1]"};
  while (!extra.empty()) {
    const size_t comma = extra.find(',');
    add(extra.substr(0, comma));
    if (comma == std::string_view::npos) break;
    extra.remove_prefix(comma + 1);
  }
}

void AllowedHosts::add(std::string_view host) {
  if (auto name = host_name(host)) names_.insert(*name);
}

bool AllowedHosts::allows(std::string_view host_header) const {
  const auto name = host_name(host_header);
  return name && names_.count(*name) > 0;
}

}  // namespace harbrook::console
