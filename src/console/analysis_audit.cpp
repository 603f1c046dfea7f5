#include "console/analysis_audit.h"

#include <nlohmann/json.hpp>

#include "console/console_app.h"
#include "core/roots.h"

namespace harbrook::console {

std::string audit_account_id(const std::filesystem::path& data_dir, const std::filesystem::path& account_root) {
  if (resolved_path(account_root) == resolved_path(data_dir)) return "default";
  return resolved_path(account_root).filename().string();
}

void analysis_audit(App& app, const std::filesystem::path& account_root, const Json& before, const Json& after) {
  Json detail = Json::object();
  detail["before"] = before;
  detail["after"] = after;
  app.audit_as("ai-analysis", audit_account_id(app.data_dir(), account_root), "AI 区间自动更新", "", detail);
}

}  // namespace harbrook::console
