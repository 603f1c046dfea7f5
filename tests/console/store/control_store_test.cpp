// Construction of the console over the control store: tables, seeded rows,
// migrations and the refusal without an administrator.

#include <gtest/gtest.h>

#include <cstdlib>

#include "console/console_fixture.h"
#include "console/env_file.h"
#include "core/errors.h"
#include "testing/process.h"

namespace harbrook::console::testing {
namespace {

using harbrook::testing::TempDir;
using harbrook::testing::write_file;

class ControlStoreTest : public ConsoleTest {};

TEST_F(ControlStoreTest, CreatesEveryTableInOrderAndSeedsTheDefaultAccount) {
  auto app = make_app();
  Connection db(dir_.path() / "runtime" / "control.sqlite3");
  std::vector<std::string> tables;
  Statement list(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY rowid");
  while (list.step()) tables.push_back(list.text(0));
  EXPECT_EQ(tables, (std::vector<std::string>{"users", "sessions", "attempts", "audit", "trading_accounts",
                                              "deleted_accounts", "app_settings", "strategy_templates", "second_factors"}));
  Json rows = account_rows(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "default");
  EXPECT_EQ(rows[0]["name"], "主账户");
  EXPECT_EQ(rows[0]["note"], "");
  EXPECT_EQ(rows[0]["revision"].get<std::string>().size(), 32u);
  EXPECT_EQ(rows[0]["created_at"], now_);
  EXPECT_EQ(primary_account(db), "default");

  // A second construction changes nothing.
  std::string revision = rows[0]["revision"];
  auto again = make_app();
  EXPECT_EQ(account_rows(db)[0]["revision"], revision);
}

TEST_F(ControlStoreTest, OlderAuditTableGainsTheAccountColumn) {
  exec_sql(dir_.path(),
           "CREATE TABLE audit (id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL, user TEXT, action TEXT, symbol TEXT, "
           "detail TEXT); INSERT INTO audit (at, user, action, symbol, detail) VALUES (1, 'admin', '登录', '', '{}')");
  auto app = make_app();
  EXPECT_EQ(query_text(dir_.path(), "SELECT name FROM pragma_table_info('audit') ORDER BY cid DESC"), "account_id");
  EXPECT_EQ(query_text(dir_.path(), "SELECT account_id FROM audit WHERE id = 1"), "default");
}

TEST_F(ControlStoreTest, PrimaryAccountNamingAMissingAccountIsRepaired) {
  make_app();
  exec_sql(dir_.path(),
           "INSERT INTO trading_accounts VALUES ('00000000000000000000000000000001', 'B', '', 'r', 5);"
           "DELETE FROM trading_accounts WHERE id = 'default';"
           "INSERT INTO trading_accounts VALUES ('00000000000000000000000000000002', 'C', '', 'r', 7);"
           "UPDATE app_settings SET value = 'gone' WHERE key = 'primary_account'");
  make_app();
  EXPECT_EQ(query_text(dir_.path(), "SELECT value FROM app_settings WHERE key = 'primary_account'"),
            "00000000000000000000000000000001");
}

TEST(ControlStoreStart, RefusesWithoutAnAdministrator) {
  TempDir dir;
  // No database at all: nothing is created that a later setup would trip over.
  try {
    create_app(dir.path(), ConsoleKind::kAdmin);
    FAIL() << "created";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Run Harbrook setup before starting the console.");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "runtime" / "control.sqlite3"));

  // A database without users.
  write_file(dir.path() / "runtime" / "control.sqlite3", "");
  exec_sql(dir.path(), "CREATE TABLE users (name TEXT PRIMARY KEY, password TEXT NOT NULL)");
  try {
    create_app(dir.path(), ConsoleKind::kOperator);
    FAIL() << "created";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Run Harbrook setup before starting the console.");
  }
}

TEST_F(ControlStoreTest, AccountRootsFollowTheDirectoryRule) {
  auto app = make_app();
  EXPECT_EQ(app->resolve_root("default"), app->data_dir());
  std::string id(32, 'a');
  EXPECT_EQ(app->resolve_root(id), app->data_dir() / "accounts" / id);
  for (const char* bad : {"", "..", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB", "aaaa", "../aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    try {
      app->resolve_root(bad);
      ADD_FAILURE() << bad;
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "交易账户标识无效") << bad;
    }
  }
  // A link that leads out of accounts/ is refused.
  std::filesystem::create_directories(app->data_dir() / "accounts");
  std::filesystem::create_directories(app->data_dir() / "elsewhere" / "x");
  std::string linked(32, 'b');
  std::filesystem::create_directory_symlink(app->data_dir() / "elsewhere" / "x", app->data_dir() / "accounts" / linked);
  try {
    app->resolve_root(linked);
    ADD_FAILURE() << "link accepted";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "交易账户目录无效");
  }
}

TEST_F(ControlStoreTest, AuditRowsCarryUserAccountAndDetail) {
  auto admin = make_app(ConsoleKind::kAdmin);
  auto ops = make_app(ConsoleKind::kOperator);
  admin->audit_as("admin", "default", "测试", "BTC-USDT-SWAP", Json{{"启用", true}});
  ops->audit_as("op", "default", "开启交易对", "ETH-USDT-SWAP");
  EXPECT_EQ(query_text(dir_.path(), "SELECT group_concat(action || '|' || user || '|' || symbol || '|' || detail || '|' "
                                    "|| account_id, ';') FROM audit"),
            "测试|admin|BTC-USDT-SWAP|{\"启用\": true}|default;运维：开启交易对|op|ETH-USDT-SWAP|{}|default");
}

TEST(EnvFile, LoadsWithoutOverridingTheEnvironment) {
  TempDir dir;
  write_file(dir / ".env",
             "# comment\n\nHB_TEST_A=1\nexport HB_TEST_B = two words \nHB_TEST_C=\"quoted # kept\"\n"
             "HB_TEST_D=plain # dropped\nHB_TEST_E='single'\nnot a pair\n");
  ::setenv("HB_TEST_A", "already", 1);
  ::unsetenv("HB_TEST_B");
  load_env_file(dir / ".env");
  static const struct {
    const char* key;
    const char* value;
  } cases[] = {
      {"HB_TEST_A", "already"}, {"HB_TEST_B", "two words"}, {"HB_TEST_C", "quoted # kept"},
      {"HB_TEST_D", "plain"},   {"HB_TEST_E", "single"},
  };
  for (const auto& c : cases) {
    const char* value = std::getenv(c.key);
    ASSERT_NE(value, nullptr) << c.key;
    EXPECT_STREQ(value, c.value) << c.key;
    ::unsetenv(c.key);
  }
  load_env_file(dir / "missing.env");  // nothing to load, no failure
}

TEST_F(ControlStoreTest, ConstructionLoadsTheDataDirectoryEnvFile) {
  ::unsetenv("COOKIE_SECURE");
  write_file(dir_.path() / ".env", "WEB_HOST=127.0.0.1\nWEB_PORT=9002\nCOOKIE_SECURE=true\n");
  auto app = make_app();
  InProcessClient client(*app);
  Response response = client.login(kAdminName, kAdminPassword);
  EXPECT_TRUE(response.header("Set-Cookie").ends_with("; Secure"));
  ::unsetenv("COOKIE_SECURE");
}

}  // namespace
}  // namespace harbrook::console::testing
