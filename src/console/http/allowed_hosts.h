#pragma once
// The host names the console answers to. A browser sends in Host the name it
// used to reach the console; a page of another site that makes its own name
// resolve to this machine (DNS rebinding) arrives with that name, which is not
// on the list, and is refused before anything else is looked at.
//
// The list holds localhost, 127.0.0.1 and [::1], the address the console
// listens on, and the comma-separated names of WEB_ALLOWED_HOSTS. Names compare
// case-insensitively; a port in Host is not compared; IPv6 addresses are written
// in brackets. A request without Host, or with more than one, is refused.
//
// Thread safety: add() only before requests are served; allows() from any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace harbrook::console {

inline constexpr const char* kAllowedHostsVariable = "WEB_ALLOWED_HOSTS";
inline constexpr const char* kHostRefusedMessage = "请求的主机名不被允许";

class AllowedHosts {
 public:
  // The defaults plus the comma-separated entries of `extra`; entries that name
  // no host are skipped.
  explicit AllowedHosts(std::string_view extra = {});

  // A host name or address, with or without a port.
  void add(std::string_view host);
  bool allows(std::string_view host_header) const;
  const std::set<std::string>& names() const { return names_; }

  // The host part of a Host value or a configured entry, lower case, IPv6 in
  // brackets; nullopt when the text is not one host with an optional port.
  static std::optional<std::string> host_name(std::string_view value);

 private:
  std::set<std::string> names_;
};

}  // namespace harbrook::console
