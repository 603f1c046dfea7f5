#pragma once
// A data directory with a control store holding one administrator, and consoles
// of either kind built over it with the source tree's static folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console/app.h"
#include "console/console_app.h"
#include "console/http/in_process_client.h"
#include "testing/temp_dir.h"

namespace harbrook::console::testing {

inline constexpr const char* kAdminName = "admin";
inline constexpr const char* kAdminPassword = "correct horse 1";

// The source tree's static folder (HARBROOK_SOURCE_DIR, else found from this file).
std::filesystem::path source_static_dir();

// Creates runtime/control.sqlite3 with `users` and one row, like setup does.
void create_store(const std::filesystem::path& data_dir, const std::string& user, const std::string& password);
// Runs SQL on the data directory's control store.
void exec_sql(const std::filesystem::path& data_dir, const std::string& sql);
// The first column of the first row of a query, as text ("" when no row).
std::string query_text(const std::filesystem::path& data_dir, const std::string& sql);

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::shared_ptr<App> make_app(ConsoleKind kind = ConsoleKind::kAdmin);

  harbrook::testing::TempDir dir_;
  double now_ = 1.8e9;
};

}  // namespace harbrook::console::testing
