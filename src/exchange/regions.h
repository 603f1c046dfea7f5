#pragma once
// Exchange regions and REST base addresses.
//
//  region_base_url(region, mode)  "global", "eea" or "us" -> the region's base
//                           address for that mode; nullopt for any other text
//                           (callers word the error). OKX's site list gives the
//                           global site a separate host for demo trading
//                           (kGlobalDemoBaseUrl); the European and United States
//                           sites serve both modes from one host.
//  site_offers(base_url, method, path)  false for an endpoint the site of that
//                           address does not have: the United States site has
//                           no POST /api/v5/account/set-leverage. Every other
//                           endpoint the system uses is on all three sites.
//  effective_base_url(url)  HARBROOK_OKX_BASE_URL when it is set and not empty
//                           (a local simulator), else `url`. Every client the
//                           factory makes goes through it. The override is only
//                           accepted for a loopback address (is_loopback_url);
//                           any other raises ConflictError(kBaseUrlOverrideRefused)
//                           before a client exists, so nothing is sent.
//  is_loopback_url(url)     "http(s)://HOST[:PORT][/]" with HOST localhost, an
//                           IPv4 address in 127.0.0.0/8 or [::1]; no user part,
//                           path or query.
//  simulated_flag(mode)     "0" for "live", "1" for anything else (demo trading).

#include <optional>
#include <string>
#include <string_view>

namespace harbrook {

inline constexpr const char* kGlobalBaseUrl = "https://www.okx.com";
inline constexpr const char* kGlobalDemoBaseUrl = "https://openapi.okx.com";
inline constexpr const char* kEeaBaseUrl = "https://eea.okx.com";
inline constexpr const char* kUsBaseUrl = "https://us.okx.com";
inline constexpr const char* kBaseUrlOverrideVariable = "HARBROOK_OKX_BASE_URL";
inline constexpr const char* kBaseUrlOverrideRefused =
    "HARBROOK_OKX_BASE_URL 只允许本机回环地址（127.0.0.0/8、::1、localhost）";

std::optional<std::string> region_base_url(std::string_view region, std::string_view mode = "live");
bool site_offers(std::string_view base_url, std::string_view method, std::string_view path);
bool is_loopback_url(std::string_view url);
std::string effective_base_url(const std::string& url);
std::string simulated_flag(std::string_view mode);

}  // namespace harbrook
