#pragma once
// The roots every path of the system hangs from.
//
//  code_root     the directory holding the program's own resources (static/):
//                the directory of the running executable when static/ is there
//                (a build tree), else ../share/harbrook beside it when that holds
//                static/ (an installed package), else the executable's directory.
//  account_root  ORVO_ACCOUNT_ROOT when set and non-empty, else the code root;
//                absolute with links resolved; fixed on first use for the life of
//                the process.

#include <filesystem>

namespace harbrook {

std::filesystem::path executable_path();
std::filesystem::path code_root();
std::filesystem::path account_root();

// Absolute with symbolic links resolved, also for paths that do not exist yet.
std::filesystem::path resolved_path(const std::filesystem::path& path);

}  // namespace harbrook
