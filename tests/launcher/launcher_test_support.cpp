#include "launcher/launcher_test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace harbrook::launcher {

namespace fs = std::filesystem;

testing::ProcessResult run_harbrook(const std::vector<std::string>& args, const fs::path& cwd,
                                    testing::ProcessOptions options) {
  std::vector<std::string> argv{testing::harbrook_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* name : {"HARBROOK_DATA_DIR", "ORVO_ACCOUNT_ROOT", "HARBROOK_APP_DATA_DIR", "WEB_HOST", "WEB_PORT"}) {
    options.env.emplace(name, std::nullopt);  // explicit test settings win
  }
  if (options.cwd.empty()) options.cwd = cwd;
  options.timeout = std::chrono::seconds(30);
  return testing::run_process(argv, options);
}

std::vector<std::pair<std::string, std::string>> read_users(const fs::path& data_dir) {
  const fs::path path = data_dir / "runtime" / "control.sqlite3";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path.string());
  }
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, password FROM users ORDER BY name", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace harbrook::launcher
