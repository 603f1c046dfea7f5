#pragma once
// The audit record of an automatic configuration change by the range-analysis
// synchroniser: user "ai-analysis", action "AI 区间自动更新", the whole documents
// before and after as detail, under the account whose configuration changed.

#include <filesystem>

#include "core/json.h"

namespace harbrook::console {

class App;

void analysis_audit(App& app, const std::filesystem::path& account_root, const Json& before, const Json& after);

// "default" for the data directory itself, else the account root's directory name.
std::string audit_account_id(const std::filesystem::path& data_dir, const std::filesystem::path& account_root);

}  // namespace harbrook::console
