#pragma once
// Exchange regions and REST base addresses.
//
//  region_base_url(region)  "global", "eea" or "us" -> the region's base address;
//                           nullopt for any other text (callers word the error).
//  effective_base_url(url)  HARBROOK_OKX_BASE_URL when it is set and not empty
//                           (a local simulator or proxy), else `url`. Every client
//                           the factory makes goes through it.
//  simulated_flag(mode)     "0" for "live", "1" for anything else (demo trading).

#include <optional>
#include <string>
#include <string_view>

namespace harbrook {

inline constexpr const char* kGlobalBaseUrl = "https://www.okx.com";
inline constexpr const char* kEeaBaseUrl = "https://eea.okx.com";
inline constexpr const char* kUsBaseUrl = "https://us.okx.com";
inline constexpr const char* kBaseUrlOverrideVariable = "HARBROOK_OKX_BASE_URL";

std::optional<std::string> region_base_url(std::string_view region);
std::string effective_base_url(const std::string& url);
std::string simulated_flag(std::string_view mode);

}  // namespace harbrook
