#include "exchange/regions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/errors.h"

namespace harbrook {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  const std::string text(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    const std::string inner = text.substr(1, text.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 &&
           std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
  }
  // Four decimal parts only (inet_pton refuses "127.1", hexadecimal and octal forms).
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> region_base_url(std::string_view region, std::string_view mode) {
  if (region == "global") return mode == "live" ? kGlobalBaseUrl : kGlobalDemoBaseUrl;
  if (region == "eea") return kEeaBaseUrl;
  if (region == "us") return kUsBaseUrl;
  return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
  std::string_view rest = url;
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = lower(rest.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return false;
  rest.remove_prefix(scheme_end + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // a bare trailing slash only
  // No user part, path, query or fragment: the text is exactly host[:port].
  if (rest.find_first_of("@/?#\\ \t") != std::string_view::npos) return false;
  std::string_view host = rest;
  std::string_view port;
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::atoi(std::string(port).c_str()) > 65535) {
      return false;
    }
  }
  return !host.empty() && loopback_host(host);
}

std::string effective_base_url(const std::string& url) {
  const char* override_url = std::getenv(kBaseUrlOverrideVariable);
  if (override_url == nullptr || *override_url == '\0') return url;
  // The override may come from an account's .env: signed requests, key and
  // passphrase included, must never follow it off this machine.
  if (!is_loopback_url(override_url)) throw ConflictError(kBaseUrlOverrideRefused);
  return override_url;
}

bool site_offers(std::string_view base_url, std::string_view method, std::string_view path) {
  std::string_view url = base_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (lower(url) == kUsBaseUrl) return !(method == "POST" && path == "/api/v5/account/set-leverage");
  return true;
}

std::string simulated_flag(std::string_view mode) { return mode == "live" ? "0" : "1"; }

}  // namespace harbrook
