#pragma once
// Where the data directory is, whether it is initialised, and the environment
// variables through which the launcher hands it (and its own path) to
// everything that runs later, including the worker the console starts.

#include <filesystem>
#include <optional>
#include <string>

namespace harbrook::launcher {

// The running executable: absolute, symbolic links resolved. `argv0` is the
// fallback where the system cannot tell.
std::filesystem::path running_executable(const char* argv0);

// --data-dir, else HARBROOK_DATA_DIR, else `data` next to the executable;
// absolute (relative to the working directory) with links resolved. Empty
// values count as absent.
std::filesystem::path resolve_data_dir(const std::optional<std::string>& option,
                                       const std::filesystem::path& executable);

// Sets a process environment variable (overriding).
void export_variable(const char* name, const std::string& value);

// ORVO_ACCOUNT_ROOT and HARBROOK_APP_DATA_DIR.
void export_data_dir(const std::filesystem::path& data_dir);

std::filesystem::path control_database_path(const std::filesystem::path& data_dir);

// True when runtime/control.sqlite3 and orvo.json are both regular files.
bool is_initialised(const std::filesystem::path& data_dir);

// Creates `dir` and any missing parents, each with mode 0700 (less the mask).
void create_private_directories(const std::filesystem::path& dir);

}  // namespace harbrook::launcher
