#include "console/analysis_audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "analysis/synchronizer.h"
#include "console_fixture.h"
#include "core/json.h"

namespace harbrook::console::testing {
namespace {

class AnalysisAuditTest : public ConsoleTest {};

TEST_F(AnalysisAuditTest, OnlyTheAdminConsoleCarriesASynchronizer) {
  EXPECT_NE(make_app(ConsoleKind::kAdmin)->synchronizer, nullptr);
  EXPECT_EQ(make_app(ConsoleKind::kOperator)->synchronizer, nullptr);
}

TEST_F(AnalysisAuditTest, SynchronizerSeesEveryTradingAccountRoot) {
  auto app = make_app();
  const std::string id(32, 'a');
  exec_sql(dir_.path(), "INSERT INTO trading_accounts (id, name, note, revision, created_at) VALUES ('" + id +
                            "', 'second', '', 'r', 2e9)");
  auto roots = app->account_roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], app->data_dir());
  EXPECT_EQ(roots[1], app->data_dir() / "accounts" / id);
}

TEST_F(AnalysisAuditTest, RecordsTheChangeUnderTheChangedAccount) {
  auto app = make_app();
  const std::string id(32, 'b');
  Json before = parse_json(R"({"symbol_delay":0.5,"symbols":{}})");
  Json after = parse_json(R"({"symbol_delay":0.5,"symbols":{"BTC-USDT-SWAP":{"ai_midpoint":1.5}}})");
  analysis_audit(*app, app->data_dir(), before, after);
  analysis_audit(*app, app->data_dir() / "accounts" / id, after, before);

  EXPECT_EQ(query_text(dir_.path(), "SELECT user FROM audit WHERE action = 'AI 区间自动更新' LIMIT 1"), "ai-analysis");
  EXPECT_EQ(query_text(dir_.path(), "SELECT count(*) FROM audit WHERE action = 'AI 区间自动更新' AND account_id = 'default'"),
            "1");
  EXPECT_EQ(query_text(dir_.path(), "SELECT symbol FROM audit WHERE account_id = '" + id + "'"), "");
  Json detail = parse_json(query_text(dir_.path(), "SELECT detail FROM audit WHERE account_id = '" + id + "'"));
  EXPECT_EQ(detail["before"], after);
  EXPECT_EQ(detail["after"], before);
}

}  // namespace
}  // namespace harbrook::console::testing
