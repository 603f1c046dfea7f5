/*
 * Turns the command line, the environment and the executable's own place into one data directory,
 * and publishes it to later code through process variables. The path resolve_data_dir picks is
 * what export_data_dir then passes on; the other helpers look for an installation in a directory
 * or create one.
 */
#include "launcher/data_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/roots.h"

namespace harbrook::launcher {

namespace fs = std::filesystem;

fs::path running_executable(const char* argv0) {
  fs::path path = executable_path();
  if (path.empty() && argv0 && *argv0) path = resolved_path(argv0);
  return path;
}

fs::path resolve_data_dir(const std::optional<std::string>& option, const fs::path& executable) {
  if (option && !option->empty()) return resolved_path(*option);
  const char* env = std::getenv("HARBROOK_DATA_DIR");
  if (env && *env) return resolved_path(env);
  return resolved_path(executable.parent_path() / "data");
}

void export_variable(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), std::string("cannot set ") + name);
  }
}

void export_data_dir(const fs::path& data_dir) {
  export_variable("ORVO_ACCOUNT_ROOT", data_dir.string());
  export_variable("HARBROOK_APP_DATA_DIR", data_dir.string());
}

fs::path control_database_path(const fs::path& data_dir) { return data_dir / "runtime" / "control.sqlite3"; }

bool is_initialised(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_regular_file(control_database_path(data_dir), ec) && fs::is_regular_file(data_dir / "orvo.json", ec);
}

void create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  const fs::path parent = dir.parent_path();
  // Parents come first: for /a/b/c with only /a present, b is made and then c. The root is its own
  // parent, so the second test ends the recursion there.
  if (!parent.empty() && parent != dir) create_private_directories(parent);
  // EEXIST is no failure, since another process may have made the directory after the first check;
  // the test below still refuses a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create directory " + dir.string());
  }
  if (!fs::is_directory(dir, ec)) {
    throw std::system_error(ENOTDIR, std::generic_category(), "cannot create directory " + dir.string());
  }
}

}  // namespace harbrook::launcher
