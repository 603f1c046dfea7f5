#include "exchange/regions.h"

#include <cstdlib>

namespace harbrook {

std::optional<std::string> region_base_url(std::string_view region) {
  if (region == "global") return kGlobalBaseUrl;
  if (region == "eea") return kEeaBaseUrl;
  if (region == "us") return kUsBaseUrl;
  return std::nullopt;
}

std::string effective_base_url(const std::string& url) {
  const char* override_url = std::getenv(kBaseUrlOverrideVariable);
  if (override_url != nullptr && *override_url != '\0') return override_url;
  return url;
}

std::string simulated_flag(std::string_view mode) { return mode == "live" ? "0" : "1"; }

}  // namespace harbrook
