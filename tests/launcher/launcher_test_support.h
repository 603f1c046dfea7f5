#pragma once
// Shared by the launcher tests: running the built executable in a fresh
// directory with none of the developer's own settings leaking in, and reading
// the administrator rows a setup wrote.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace harbrook::launcher {

// Runs Harbrook with `args`; the working directory defaults to `cwd`.
testing::ProcessResult run_harbrook(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                    testing::ProcessOptions options = {});

// (name, password hash) rows of <data_dir>/runtime/control.sqlite3.
std::vector<std::pair<std::string, std::string>> read_users(const std::filesystem::path& data_dir);

// Names directly inside `dir` (empty when it does not exist).
std::vector<std::string> entries(const std::filesystem::path& dir);

}  // namespace harbrook::launcher
