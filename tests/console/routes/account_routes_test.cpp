// Trading accounts: label rules, add with and without a template account,
// rename and delete as compare-and-swap, deletion refused under a worker, the
// primary switch, two consoles racing, and a list that survives a broken
// account.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <barrier>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "console/fake_monitor.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "exchange/credential_store.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace harbrook::console::testing {
namespace {

using harbrook::testing::write_file;

class AccountRoutesTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    monitor_ = std::make_shared<FakeMonitor>();
    app_->account_monitor = monitor_;
  }

  Answer add(const std::string& name, const Json& extra = Json::object()) {
    Json body = extra;
    body["name"] = name;
    return call("POST", "/api/accounts", body);
  }
  // Adds an account and answers its row.
  Json added(const std::string& name, const Json& extra = Json::object()) {
    Answer answer = add(name, extra);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return answer.body["account"];
  }
  Json listing() {
    Answer answer = get("/api/accounts");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  Json item(const std::string& id) {
    const Json list = listing();
    for (const Json& entry : list["accounts"]) {
      if (entry["id"] == id) return entry;
    }
    return Json();
  }
  std::filesystem::path account_dir(const std::string& id) const { return root() / "accounts" / id; }
  // Requests act on this account from now on.
  void select(const std::string& id) { client_->headers["X-Account-ID"] = id; }
  int count_rows(const std::string& sql) const { return std::stoi(query_text(root(), sql)); }

  std::shared_ptr<FakeMonitor> monitor_;
};

TEST_F(AccountRoutesTest, LabelAndNoteRules) {
  const std::string long_note(201, 'n');
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {Json{{"name", std::string(33, 'a')}}, "账户标签应为 1 至 32 个字符"},
      {Json{{"name", "   "}}, "账户标签应为 1 至 32 个字符"},
      {Json{{"name", "\xE3\x80\x80"}}, "账户标签应为 1 至 32 个字符"},  // an ideographic space only
      {Json{{"name", 7}}, "账户标签应为 1 至 32 个字符"},
      {Json::object(), "账户标签应为 1 至 32 个字符"},
      {Json{{"name", "ok"}, {"note", long_note}}, "账户备注最多 200 个字符"},
      {Json{{"name", "ok"}, {"note", Json()}}, "账户备注最多 200 个字符"},
      {Json{{"name", "a\tb"}}, "账户标签和备注不能包含控制字符"},
      {Json{{"name", "ok"}, {"note", "line\nbreak"}}, "账户标签和备注不能包含控制字符"},
  };
  for (const Case& c : cases) {
    Answer answer = call("POST", "/api/accounts", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM trading_accounts"), 1);
  EXPECT_FALSE(std::filesystem::exists(root() / "accounts"));

  // 32 characters are counted as characters, not bytes; both are stored trimmed.
  std::string chinese;
  for (int i = 0; i < 32; ++i) chinese += "账";
  Json row = added(" \xE3\x80\x80" + chinese + " ", Json{{"note", "  备注 "}});
  EXPECT_EQ(row["name"], chinese);
  EXPECT_EQ(row["note"], "备注");
}

TEST_F(AccountRoutesTest, AddCreatesThePrivateRootAndAuditsUnderTheNewAccount) {
  Answer answer = add("Second", Json{{"note", "hedge"}});
  ASSERT_EQ(answer.status, 201) << answer.body;
  const Json& row = answer.body["account"];
  const std::string id = row["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  EXPECT_EQ(row["name"], "Second");
  EXPECT_EQ(row["note"], "hedge");
  EXPECT_EQ(row["revision"].get<std::string>().size(), 32u);
  EXPECT_EQ(row["created_at"], now_);

  const auto dir = account_dir(id);
  struct stat info{};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "runtime").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(read_json(dir / ".account.json"), (Json{{"id", id}}));
  EXPECT_EQ(read_json(dir / "orvo.json"), (Json{{"symbol_delay", 0.5}, {"symbols", Json::object()}}));

  EXPECT_EQ(query_text(root(), "SELECT account_id FROM audit WHERE action = '新增交易账户'"), id);
  EXPECT_EQ(last_detail("新增交易账户"), (Json{{"name", "Second"}, {"template_id", Json()}, {"symbols", 0}}));
  EXPECT_EQ(item(id)["name"], "Second");
}

TEST_F(AccountRoutesTest, ATemplateAccountGivesItsContractsAllPausedAndNoCredentials) {
  Json enabled = symbol_config();
  enabled["entrading"] = true;
  put_symbol(kSymbol, enabled);
  put_symbol("ETH-USDT-SWAP");
  save_credentials(root(), "live", Json{{"revision", "initial"}, {"api_key", "key-1234"},
                                        {"secret_key", "secret-1234"}, {"passphrase", "pass-1234"}});
  write_file(root() / "orvo_state.json", "{\"symbol_states\": {}}");

  Json row = added("Copy", Json{{"template_id", "default"}});
  const auto dir = account_dir(row["id"]);
  Json copy = read_json(dir / "orvo.json");
  Json expected = config();
  for (auto& symbol : expected["symbols"]) symbol["entrading"] = false;
  EXPECT_EQ(copy, expected);
  EXPECT_EQ(last_detail("新增交易账户")["symbols"], 2);
  EXPECT_EQ(last_detail("新增交易账户")["template_id"], "default");
  EXPECT_FALSE(get_credentials(dir, "live").complete());
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime" / "credentials.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "orvo_state.json"));

  for (const Json& bad : {Json("0123456789abcdef0123456789abcdef"), Json(5)}) {
    Answer answer = add("Other", Json{{"template_id", bad}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.error(), "参数模板账户不存在");
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM trading_accounts"), 2);
}

TEST_F(AccountRoutesTest, LabelsAreUniqueWithoutRegardToCaseAndAccountsStopAt32) {
  added("main-desk");
  Answer twin = add("MAIN-desk");
  EXPECT_EQ(twin.status, 400);
  EXPECT_EQ(twin.error(), "账户标签已存在");
  EXPECT_EQ(add("主账户").error(), "账户标签已存在");  // the seeded default's label

  for (int i = 3; i <= 32; ++i) added("acct-" + std::to_string(i));
  Answer over = add("acct-33");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.error(), "最多支持 32 个账户");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM trading_accounts"), 32);
  EXPECT_EQ(listing()["accounts"].size(), 32u);
}

// Two console processes share only the store: its immediate transactions must
// let exactly one of two simultaneous adds through.
TEST_F(AccountRoutesTest, TwoConsolesRacingForThe32ndAccountOrOneLabel) {
  for (int i = 2; i <= 30; ++i) added("acct-" + std::to_string(i));
  auto other_app = make_app();
  InProcessClient other(*other_app);
  ASSERT_EQ(other.login(kAdminName, kAdminPassword).status, 200);

  auto race = [&](const std::string& first, const std::string& second) {
    std::barrier start(2);
    Response answers[2];
    auto send = [&](InProcessClient& client, int slot, const std::string& name) {
      start.arrive_and_wait();
      answers[slot] = client.post_json("/api/accounts", Json{{"name", name}});
    };
    std::thread a([&] { send(*client_, 0, first); });
    std::thread b([&] { send(other, 1, second); });
    a.join();
    b.join();
    std::vector<int> statuses{answers[0].status, answers[1].status};
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{201, 400}));
    return parse_json(answers[0].status == 400 ? answers[0].body : answers[1].body)["error"];
  };

  EXPECT_EQ(race("same", "SAME"), "账户标签已存在");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM trading_accounts WHERE name = 'same'"), 1);
  EXPECT_EQ(race("left", "right"), "最多支持 32 个账户");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM trading_accounts"), 32);
}

TEST_F(AccountRoutesTest, RenameIsACompareAndSwapOnTheRevision) {
  Json row = added("Desk");
  const std::string id = row["id"];
  const std::string path = "/api/accounts/" + id;
  added("Other");

  Answer taken = call("PUT", path, Json{{"name", "OTHER"}, {"revision", row["revision"]}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.error(), "账户标签已存在");
  Answer missing = call("PUT", "/api/accounts/0123456789abcdef0123456789abcdef",
                        Json{{"name", "x"}, {"revision", row["revision"]}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "交易账户不存在");

  // Its own label in another case is not taken.
  Answer renamed = call("PUT", path, Json{{"name", "DESK"}, {"note", " n "}, {"revision", row["revision"]}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body, (Json{{"ok", true}}));
  EXPECT_EQ(item(id)["name"], "DESK");
  EXPECT_EQ(item(id)["note"], "n");
  EXPECT_NE(item(id)["revision"], row["revision"]);
  EXPECT_EQ(last_detail("修改账户标签"), (Json{{"name", "DESK"}, {"note", "n"}}));
  EXPECT_EQ(query_text(root(), "SELECT account_id FROM audit WHERE action = '修改账户标签'"), id);

  Answer stale = call("PUT", path, Json{{"name", "Again"}, {"revision", row["revision"]}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "账户标签已被修改，请重新打开编辑");
  EXPECT_EQ(item(id)["name"], "DESK");
}

TEST_F(AccountRoutesTest, DeleteRefusalsInOrderThenTheLabelGoesAndTheRootStays) {
  Json row = added("Spare");
  const std::string id = row["id"];
  const std::string path = "/api/accounts/" + id;
  write_file(account_dir(id) / "logs" / "orvo.log", "kept\n");
  Json good{{"revision", row["revision"]}, {"confirmation", "Spare"}, {"acknowledge", true}};

  EXPECT_EQ(call("DELETE", "/api/accounts/default", good).error(), "请先将其他账户设为主账户，再删除当前主账户");
  EXPECT_EQ(call("DELETE", path, good).error(), "请先切换到要删除的账户，避免误删其他标签");
  select(id);
  Json stale = good;
  stale["revision"] = "0";
  EXPECT_EQ(call("DELETE", path, stale).status, 409);
  EXPECT_EQ(call("DELETE", path, stale).error(), "账户资料已改变，请刷新后重新确认删除");
  for (const auto& [key, value] : {std::pair{"confirmation", Json("spare")}, std::pair{"acknowledge", Json("true")},
                                   std::pair{"acknowledge", Json()}}) {
    Json body = good;
    body[key] = value;
    Answer refused = call("DELETE", path, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.error(), "请完整输入账户名称，并确认删除不会平仓或撤单") << body;
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM deleted_accounts"), 0);

  Answer deleted = call("DELETE", path, good);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, (Json{{"ok", true},
                                {"deleted_account_id", id},
                                {"backup_retained", true},
                                {"message", "账户标签已删除，本机数据已保留；交易所仓位和挂单不受影响"}}));
  EXPECT_EQ(read_json(account_dir(id) / ".account.json"), (Json{{"id", id}}));
  EXPECT_TRUE(std::filesystem::exists(account_dir(id) / "logs" / "orvo.log"));
  EXPECT_EQ(query_text(root(), "SELECT name FROM deleted_accounts WHERE id = '" + id + "'"), "Spare");
  Json metadata = parse_json(query_text(root(), "SELECT metadata FROM deleted_accounts"));
  EXPECT_EQ(metadata, row);
  EXPECT_EQ(query_text(root(), "SELECT account_id FROM audit WHERE action = '删除交易账户'"), id);
  EXPECT_EQ(last_detail("删除交易账户"), (Json{{"name", "Spare"}, {"backup_retained", true}}));
  EXPECT_EQ(monitor_->removed(), std::vector<std::filesystem::path>{FakeMonitor::key(account_dir(id))});

  client_->headers.erase("X-Account-ID");
  EXPECT_TRUE(item(id).is_null());
  select(id);
  EXPECT_EQ(get("/api/accounts").error(), "交易账户不存在，请刷新账户列表");
}

TEST_F(AccountRoutesTest, DeletionIsRefusedWhileTheAccountsWorkerStartsOrRuns) {
  Json row = added("Busy");
  const std::string id = row["id"];
  select(id);
  Json body{{"revision", row["revision"]}, {"confirmation", "Busy"}, {"acknowledge", true}};

  // A worker this console launched and that has not exited.
  pid_t pid = 0;
  const char* argv[] = {"/bin/sleep", "600", nullptr};
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  app_->workers.add(id, pid);
  Answer starting = call("DELETE", "/api/accounts/" + id, body);
  EXPECT_EQ(starting.status, 409);
  EXPECT_EQ(starting.error(), "账户引擎正在启动或运行，请先停止该账户引擎，再删除账户");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);

  // A worker that holds the account's lock (started by another console).
  {
    LockScope worker(account_dir(id) / "runtime" / "worker.lock");
    Answer running = call("DELETE", "/api/accounts/" + id, body);
    EXPECT_EQ(running.status, 409);
    EXPECT_EQ(running.error(), "进程或配置文件正在使用中，请稍后重试");
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM trading_accounts WHERE id = '" + id + "'"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM deleted_accounts"), 0);
  EXPECT_TRUE(monitor_->removed().empty());

  EXPECT_EQ(call("DELETE", "/api/accounts/" + id, body).status, 200);
}

TEST_F(AccountRoutesTest, PrimarySwitchComparesThePreviousPrimary) {
  Json row = added("Next");
  const std::string id = row["id"];
  Answer stale = call("PUT", "/api/accounts/" + id + "/primary", Json{{"previous_primary_id", id}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "主账户已改变，请刷新后重试");
  Answer missing = call("PUT", "/api/accounts/0123456789abcdef0123456789abcdef/primary",
                        Json{{"previous_primary_id", "default"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "交易账户不存在");

  Answer switched = call("PUT", "/api/accounts/" + id + "/primary", Json{{"previous_primary_id", "default"}});
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.body, (Json{{"ok", true}, {"primary_account_id", id}}));
  EXPECT_EQ(last_detail("切换主账户"), (Json{{"before", "default"}, {"after", id}}));
  EXPECT_EQ(query_text(root(), "SELECT account_id FROM audit WHERE action = '切换主账户'"), "default");
  Json list = listing();
  EXPECT_EQ(list["primary_account_id"], id);
  EXPECT_EQ(item(id)["is_primary"], true);
  EXPECT_EQ(item("default")["is_primary"], false);

  // The former primary may now be deleted once selected.
  select("default");
  Json current = item("default");
  Answer deleted = call("DELETE", "/api/accounts/default",
                        Json{{"revision", current["revision"]}, {"confirmation", "主账户"}, {"acknowledge", true}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(std::filesystem::exists(root() / "orvo.json"));
}

TEST_F(AccountRoutesTest, TheListShowsEachAccountsFiguresAndSurvivesABrokenOne) {
  Json enabled = symbol_config();
  enabled["entrading"] = true;
  put_symbol(kSymbol, enabled);
  put_symbol("ETH-USDT-SWAP");
  monitor_->set(root(), Json{{"mode", "live"},
                             {"configured", true},
                             {"sections",
                              {{"balance", {{"rows", {{{"totalEq", "1234.5"}}}}, {"updated_at", now_ - 5},
                                            {"error", Json()}, {"stale", false}}},
                               {"positions", {{"rows", {{{"ccy", "USDT"}, {"upl", "1.5"}},
                                                        {{"ccy", "USDT"}, {"upl", "-0.25"}},
                                                        {{"ccy", ""}, {"upl", "2"}},
                                                        {{"ccy", "USDC"}, {"upl", ""}},
                                                        {{"ccy", "USDC"}, {"upl", "3"}}}},
                                              {"updated_at", now_ - 5}, {"stale", false}}}}}});
  const std::string broken = added("Broken")["id"];
  write_file(account_dir(broken) / "orvo.json", "{not json");
  const std::string stale = added("Stale")["id"];
  monitor_->set(account_dir(stale),
                Json{{"mode", "live"},
                     {"configured", true},
                     {"sections",
                      {{"balance", {{"rows", {{{"totalEq", "9"}}}}, {"updated_at", now_ - 500}, {"stale", true},
                                    {"error", "OKX 查询失败（代码 50113），请检查 API 权限和连接"}}}}}});

  Json main = item("default");
  EXPECT_EQ(main["fresh"], true);
  EXPECT_EQ(main["equity"], 1234.5);
  EXPECT_EQ(main["upl_by_ccy"], (Json{{"USDT", 1.25}, {"未知币种", 2.0}, {"USDC", Json()}}));
  EXPECT_EQ(main["symbol_count"], 2);
  EXPECT_EQ(main["enabled_count"], 1);
  EXPECT_EQ(main["mode"], "live");
  EXPECT_EQ(main["running"], false);
  EXPECT_EQ(main["error"], "");
  EXPECT_EQ(main["is_primary"], true);

  Json bad = item(broken);
  EXPECT_EQ(bad["error"], "账户数据读取异常，请检查该账户配置与日志");
  EXPECT_FALSE(bad.contains("upl_by_ccy"));
  EXPECT_TRUE(bad["equity"].is_null());
  EXPECT_TRUE(bad["mode"].is_null());
  EXPECT_EQ(bad["symbol_count"], 0);
  EXPECT_EQ(bad["name"], "Broken");

  Json old = item(stale);
  EXPECT_EQ(old["fresh"], false);
  EXPECT_TRUE(old["equity"].is_null());
  EXPECT_EQ(old["upl_by_ccy"], Json::object());
  EXPECT_EQ(old["error"], "OKX 查询失败（代码 50113），请检查 API 权限和连接");

  // While its worker runs, the worker's own error comes first.
  LockScope worker(root() / "runtime" / "worker.lock");
  write_telemetry(Json{{"mode", "live"}, {"phase", "running"}, {"error", "交易对异常：BTC-USDT-SWAP"}});
  EXPECT_EQ(item("default")["error"], "交易对异常：BTC-USDT-SWAP");
  EXPECT_EQ(item("default")["phase"], "running");
  EXPECT_EQ(item("default")["running"], true);
}

}  // namespace
}  // namespace harbrook::console::testing
