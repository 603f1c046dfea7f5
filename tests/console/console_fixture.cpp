#include "console/console_fixture.h"

#include "console/store/sqlite_db.h"
#include "core/password_hash.h"
#include <cstdlib>

namespace harbrook::console::testing {

std::filesystem::path source_static_dir() {
  if (const char* root = std::getenv("HARBROOK_SOURCE_DIR"); root && *root) return std::filesystem::path(root) / "static";
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "static";
}

void create_store(const std::filesystem::path& data_dir, const std::string& user, const std::string& password) {
  // One scrypt hash per process: tests reuse it for the same password.
  static std::map<std::string, std::string> hashes;
  if (!hashes.count(password)) hashes[password] = create_password_hash(password);
  std::filesystem::create_directories(data_dir / "runtime");
  harbrook::testing::write_file(data_dir / "runtime" / "control.sqlite3", "");
  Connection db(data_dir / "runtime" / "control.sqlite3");
  db.exec("CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, password TEXT NOT NULL)");
  Statement(db, "INSERT INTO users (name, password) VALUES (?, ?)").bind(1, user).bind(2, hashes[password]).run();
}

void exec_sql(const std::filesystem::path& data_dir, const std::string& sql) {
  Connection db(data_dir / "runtime" / "control.sqlite3");
  db.exec(sql);
}

std::string query_text(const std::filesystem::path& data_dir, const std::string& sql) {
  Connection db(data_dir / "runtime" / "control.sqlite3");
  Statement query(db, sql);
  return query.step() ? query.text(0) : std::string();
}

void ConsoleTest::SetUp() { create_store(dir_.path(), kAdminName, kAdminPassword); }

std::shared_ptr<App> ConsoleTest::make_app(ConsoleKind kind) {
  AppOptions options{source_static_dir(), [this] { return now_; }};
  // Console suites reach no exchange: a collection that a route starts (a
  // credential change, an overview) ends before its first read.
  options.monitor.now = [this] { return now_; };
  options.monitor.clock_thread = false;
  options.monitor.clients = [](const monitor::MonitorCredentials&, const std::string&) -> monitor::ExchangeClients {
    throw std::runtime_error("no exchange in console tests");
  };
  return create_app(dir_.path(), kind, options);
}

}  // namespace harbrook::console::testing
