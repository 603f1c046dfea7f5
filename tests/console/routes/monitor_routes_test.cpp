// The account details route and its CSV export, over the account monitor of
// each console kind, with the loopback simulator as the exchange.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "console/console_fixture.h"
#include "core/documents.h"
#include "exchange/credential_store.h"
#include "exchange/okx_client.h"
#include "exchange/regions.h"
#include "monitor/export.h"
#include "monitor/monitor.h"
#include "monitor/store.h"
#include "simulator/simulator.h"
#include "testing/temp_dir.h"

namespace harbrook::console::testing {
namespace {

class MonitorRoutesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    sim_.start();
    // 2025-03-10 10:00 in UTC+8 until a test needs the real time.
    now_ = 1741572000;
  }

  void TearDown() override {
    if (app_ && app_->account_monitor) app_->account_monitor->wait_until_idle();
    app_.reset();
  }

  monitor::MonitorOptions monitor_options() {
    monitor::MonitorOptions options;
    options.now = [this] { return now_; };
    options.pause = [](double) {};
    options.clock_thread = false;
    options.clients = [this](const monitor::MonitorCredentials& credentials, const std::string& mode) {
      ClientOptions client;
      client.api_key = credentials.values.api_key;
      client.secret_key = credentials.values.secret_key;
      client.passphrase = credentials.values.passphrase;
      client.flag = simulated_flag(mode);
      client.base_url = sim_.base_url();
      monitor::ExchangeClients clients;
      clients.account = make_exchange_client(client);
      clients.trade = make_exchange_client(client);
      clients.funding = make_exchange_client(client);
      return clients;
    };
    return options;
  }

  App& start(ConsoleKind kind = ConsoleKind::kAdmin) {
    app_ = create_app(dir_.path(), kind, AppOptions{source_static_dir(), [this] { return now_; }, monitor_options()});
    client_ = std::make_unique<InProcessClient>(*app_);
    EXPECT_EQ(client_->login(kAdminName, kAdminPassword).status, 200);
    return *app_;
  }

  void save_demo_credentials() {
    save_credentials(dir_.path(), "demo",
                     Json{{"revision", "initial"},
                          {"api_key", okxsim::kDemoApiKey},
                          {"secret_key", okxsim::kDemoSecretKey},
                          {"passphrase", okxsim::kDemoPassphrase}});
  }

  std::filesystem::path demo_location() {
    return monitor::monitor_location(dir_.path(), "demo",
                                     monitor::fingerprint(monitor::monitor_credentials(dir_.path(), "demo")));
  }

  Json get_json(const std::string& target, int status = 200) {
    Response response = client_->get(target);
    EXPECT_EQ(response.status, status) << target << " " << response.body;
    return parse_json(response.body);
  }

  okxsim::Simulator sim_;
  std::shared_ptr<App> app_;
  std::unique_ptr<InProcessClient> client_;
};

TEST_F(MonitorRoutesTest, QueryParametersAreCheckedExactly) {
  start();
  static const struct {
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {"/api/details", 200, ""},
      {"/api/details?mode=demo&days=7", 200, ""},
      {"/api/details?days=90", 200, ""},
      {"/api/details?days=14", 400, "明细查询环境或时间范围无效"},
      {"/api/details?days=07", 400, "明细查询环境或时间范围无效"},
      {"/api/details?days=", 400, "明细查询环境或时间范围无效"},
      {"/api/details?mode=paper", 400, "明细查询环境或时间范围无效"},
      {"/api/details?mode=", 400, "明细查询环境或时间范围无效"},
      {"/api/details?mode=LIVE", 400, "明细查询环境或时间范围无效"},
      {"/api/details/export?days=14&kind=bills", 400, "明细查询环境或时间范围无效"},
      {"/api/details/export?kind=orders", 400, "不支持的导出类型"},
      {"/api/details/export?kind=", 400, "不支持的导出类型"},
      {"/api/details/export", 409, "账单尚未加载，请在账户明细等待查询完成"},
      {"/api/details/export?kind=daily&mode=demo", 409, "账单尚未加载，请在账户明细等待查询完成"},
  };
  for (const auto& c : cases) {
    Json answer = get_json(c.target, c.status);
    if (c.status != 200) {
      EXPECT_EQ(answer, Json({{"error", c.error}})) << c.target;
    }
  }
  // Without credentials: the short form plus the account, mode and days.
  EXPECT_EQ(get_json("/api/details").dump(),
            R"({"configured":false,"sections":{},"daily":[],"curve":[],"refreshing":false,)"
            R"("account_id":"default","mode":"live","days":30})");
  EXPECT_TRUE(sim_.requests().empty());
}

// Holds every balance read until opened.
class Gate {
 public:
  bool pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return true;
  }
  void wait_for_one() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(MonitorRoutesTest, DetailsAnswerFromTheStoreWhileTheExchangeIsRead) {
  now_ = std::floor(wall_clock_now());
  save_demo_credentials();
  sim_.seed_history(okxsim::kDemoAccount, okxsim::HistorySeed{});
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 3, 59000);
  Gate gate;
  sim_.set_request_hook([&](const std::string& operation, bool after) {
    return operation == "trading_balance" && !after ? gate.pass() : true;
  });
  start();

  // The first request finds nothing stored and starts a collection; the
  // second answers while the exchange still holds the first read.
  Json first = get_json("/api/details?mode=demo&days=7");
  EXPECT_EQ(first["configured"], true);
  EXPECT_EQ(first["sections"], Json::object());
  EXPECT_EQ(first["timezone"], "Asia/Shanghai");
  gate.wait_for_one();
  Json waiting = get_json("/api/details?mode=demo&days=7");
  EXPECT_EQ(waiting["refreshing"], true);
  EXPECT_EQ(waiting["sections"], Json::object());
  EXPECT_EQ(read_json(monitor::watch_file(dir_.path())), Json::array({"demo"}));
  gate.open();
  app_->account_monitor->wait_until_idle();
  sim_.set_request_hook(nullptr);

  Json details = get_json("/api/details?mode=demo&days=7");
  EXPECT_EQ(details["refreshing"], false);
  EXPECT_EQ(details["account_id"], "default");
  EXPECT_EQ(details["days"], 7);
  EXPECT_EQ(details["sections"].size(), 11u);
  EXPECT_EQ(details["sections"]["positions"]["rows"][0]["pos"], "3");
  EXPECT_FALSE(details["daily"].empty());
  EXPECT_EQ(details["curve"].size(), 1u);
  EXPECT_GT(details["excluded_bills"].get<int>(), 0);  // the weekly transfers
  for (const auto& row : details["sections"]["bills"]["rows"]) {
    EXPECT_GE(std::stoll(row["ts"].get<std::string>()), details["period_start"].get<int64_t>());
  }
  for (const auto& request : sim_.requests()) EXPECT_EQ(request.method, "GET");

  // A console that starts later resumes the watched mode.
  app_->account_monitor->wait_until_idle();
  now_ += 60;
  sim_.clear_requests();
  auto restarted = create_app(dir_.path(), ConsoleKind::kAdmin,
                              AppOptions{source_static_dir(), [this] { return now_; }, monitor_options()});
  EXPECT_TRUE(sim_.requests().empty());  // construction reads nothing
  start_background_tasks(*restarted);
  restarted->account_monitor->wait_until_idle();
  EXPECT_EQ(sim_.call_count("trading_balance"), 1);
}

// A monitor file that cannot be read is only a cache: the overview and the
// details answer as if it were missing, the file is set aside and named in the
// console's log, and the next collection writes it anew.
TEST_F(MonitorRoutesTest, DamagedMonitorFilesAreSetAsideLoggedAndCollectedAgain) {
  now_ = std::floor(wall_clock_now());
  save_demo_credentials();
  atomic_json(dir_.path() / "orvo.json", Json{{"symbol_delay", 0.5}, {"symbols", Json::object()}});
  start();
  get_json("/api/details?mode=demo&days=7");
  app_->account_monitor->wait_until_idle();
  ASSERT_EQ(get_json("/api/details?mode=demo&days=7")["sections"].size(), 11u);

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::function<std::string(const std::string& written)> damage;
  };
  const Case cases[] = {
      {"truncated snapshot", demo_location() / "snapshot.json",
       [](const std::string& written) { return written.substr(0, written.size() / 2); }},
      {"watch list not an array", monitor::watch_file(dir_.path()),
       [](const std::string& written) { return parse_json(written)[0].dump(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = c.damage(harbrook::testing::read_file(c.path));
    harbrook::testing::write_file(c.path, damaged);

    get_json("/api/dashboard");
    get_json("/api/details?mode=demo&days=7");
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(c.path.parent_path())) {
      if (entry.path().filename().string().starts_with(c.path.filename().string() + ".damaged-")) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(harbrook::testing::read_file(aside[0]), damaged);
    std::filesystem::remove(aside[0]);
    const std::string log = harbrook::testing::read_file(dir_.path() / "logs" / "console.log");
    EXPECT_NE(log.find("账户监控文件 " + c.path.string() + " 无法读取"), std::string::npos) << log;

    // Collected anew.
    app_->account_monitor->wait_until_idle();
    now_ += 61;
    get_json("/api/details?mode=demo&days=7");
    app_->account_monitor->wait_until_idle();
    EXPECT_EQ(read_json(monitor::watch_file(dir_.path())), Json::array({"demo"}));
    EXPECT_EQ(get_json("/api/details?mode=demo&days=7")["sections"].size(), 11u);
  }
}

TEST_F(MonitorRoutesTest, ExportFollowsTheCsvRules) {
  save_demo_credentials();
  const int64_t day = 1741536000000;  // 2025-03-10 00:00 UTC+8
  monitor::create_location(demo_location());
  Json bills = Json::array({
      Json{{"billId", "3"}, {"ccy", "USDT"}, {"type", "2"}, {"pnl", "-0.5"}, {"fee", "-0.1"},
           {"ts", std::to_string(day + 3600000)}, {"from", "=1+2"}, {"to", "a,\"b\"\r\nc"}},
      Json{{"billId", "2"}, {"ccy", "USDT"}, {"type", "8"}, {"balChg", "-0.2"}, {"ts", std::to_string(day - 1)},
           {"instId", "资金费"}},
      Json{{"billId", "1"}, {"ccy", "USDT"}, {"type", "2"}, {"pnl", "1"}, {"ts", std::to_string(day - 8 * 86400000LL)}},
  });
  monitor::write_snapshot(demo_location(),
                          Json{{"sections", {{"bills", {{"rows", bills}, {"attempted_at", now_ - 2000},
                                                        {"updated_at", now_ - 1999.75}, {"error", nullptr},
                                                        {"incomplete", true}, {"window_start", 0}}}}}});
  start();

  Response bill_file = client_->get("/api/details/export?mode=demo&days=7");
  ASSERT_EQ(bill_file.status, 200) << bill_file.body;
  EXPECT_EQ(bill_file.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(bill_file.header("Content-Disposition"), "attachment; filename=\"bills-default-demo-7d.csv\"");
  EXPECT_EQ(bill_file.header("Cache-Control"), "no-store");
  const std::string added = ",2025-03-10T09:26:40.250000+08:00,partial,True,Asia/Shanghai\r\n";
  EXPECT_EQ(bill_file.body,
            "\xEF\xBB\xBF"
            "billId,instId,instType,ccy,type,subType,pnl,fee,balChg,bal,sz,px,ordId,ts,from,to,"
            "snapshot_time,coverage,stale,timezone\r\n"
            "3,,,USDT,2,,-0.5,-0.1,,,,,,1741539600000,'=1+2,\"a,\"\"b\"\"\r\nc\"" + added +
            "2,资金费,,USDT,8,,,,-0.2,,,,,1741535999999,," + added);

  Response daily_file = client_->get("/api/details/export?mode=demo&days=7&kind=daily");
  ASSERT_EQ(daily_file.status, 200);
  EXPECT_EQ(daily_file.header("Content-Disposition"), "attachment; filename=\"daily-default-demo-7d.csv\"");
  EXPECT_EQ(daily_file.body,
            "\xEF\xBB\xBF"
            "date,ccy,pnl,fee,funding,net,count,snapshot_time,coverage,stale,timezone\r\n"
            "2025-03-10,USDT,-0.5,-0.1,0,-0.6,1" + added +
            "2025-03-09,USDT,0,0,-0.2,-0.2,1" + added);

  // The export does not start a collection; the details route does.
  EXPECT_FALSE(std::filesystem::exists(monitor::watch_file(dir_.path())));
  EXPECT_TRUE(sim_.requests().empty());
}

TEST(CsvText, GuardsQuotesAndEndsEveryRecord) {
  static const struct {
    Json value;
    const char* field;
  } cases[] = {
      {"plain", "plain"},
      {"-0.5", "-0.5"},
      {" -0.5", " -0.5"},
      {"+3", "+3"},
      {"-1e-8", "-1e-8"},
      {"-A", "'-A"},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+cmd", "'+cmd"},
      {"@x", "'@x"},
      {"  =1", "'  =1"},
      {"\t5", "\t5"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"\nx", "\"'\nx\""},
      {"-inf", "'-inf"},
      {"-NaN", "'-NaN"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"=a,b", "\"'=a,b\""},
      {"中文", "中文"},
      {7, "7"},
      {1.5, "1.5"},
      {true, "True"},
      {false, "False"},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    Json rows = Json::array({Json{{"v", c.value}}});
    EXPECT_EQ(monitor::csv_text(rows, {"v", "missing"}), std::string("\xEF\xBB\xBFv,missing\r\n") + c.field + ",\r\n")
        << c.value.dump();
  }
}

TEST_F(MonitorRoutesTest, TheOperatorConsoleOnlyReadsAndServesNoDetails) {
  save_demo_credentials();
  App& app = start(ConsoleKind::kOperator);
  ASSERT_NE(dynamic_cast<monitor::SnapshotReader*>(app.account_monitor.get()), nullptr);
  Json refused = get_json("/api/details?mode=demo", 403);
  EXPECT_EQ(refused["error"], "运维端仅允许查看状态和控制交易对开关");
  EXPECT_EQ(get_json("/api/details/export?mode=demo", 403)["error"], "运维端仅允许查看状态和控制交易对开关");
  Json overview = app.account_monitor->overview(dir_.path(), "demo");
  EXPECT_TRUE(overview["configured"]);
  EXPECT_TRUE(overview["sections"].empty());
  start_background_tasks(app);
  app.account_monitor->wait_until_idle();
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "runtime" / "monitor"));
  EXPECT_FALSE(std::filesystem::exists(monitor::watch_file(dir_.path())));
}

}  // namespace
}  // namespace harbrook::console::testing
