// The startup preflight and the enrolment of older exposure through the
// console, against the loopback simulator: what the preflight reports per
// contract, an enrolment that commits exactly the reviewed candidates, and the
// refusals when anything changed between the review and the commit.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "console/account_fixture.h"
#include "console/console_app.h"
#include "console/http/in_process_client.h"
#include "console/startup_reviews.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "exchange/credential_store.h"
#include "simulator/simulator.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace harbrook::console::testing {
namespace {

using harbrook::testing::eventually;
using harbrook::testing::read_file;

constexpr const char* kBtc = "BTC-USDT-SWAP";
constexpr const char* kEth = "ETH-USDT-SWAP";
constexpr const char* kUsdc = "BTC-USDC-SWAP";

class PreflightRoutesTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    simulator_.start();
    base_.emplace("HARBROOK_OKX_BASE_URL", simulator_.base_url());
    save_keys(okxsim::kDemoPassphrase);
    put_symbol(kBtc);
    // Older exposure on BTC: long 2 with a resting limit sell of 1.
    simulator_.set_position(okxsim::kDemoAccount, kBtc, "long", 2, 60000);
    resting_ = place(kBtc, "sell", "long", "1", simulator_.price(kBtc) * 1.2);
  }

  void save_keys(const std::string& passphrase) {
    const Json status = credential_status(root());
    save_credentials(root(), "demo",
                     Json{{"revision", status["demo"].value("revision", Json("initial"))},
                          {"api_key", okxsim::kDemoApiKey},
                          {"secret_key", okxsim::kDemoSecretKey},
                          {"passphrase", passphrase}});
  }

  std::string place(const std::string& inst_id, const std::string& side, const std::string& pos_side,
                    const std::string& size, double price) {
    const Json answer = simulator_.manual_order(
        okxsim::kDemoAccount, Json{{"instId", inst_id}, {"tdMode", "cross"}, {"side", side}, {"posSide", pos_side},
                                   {"ordType", "limit"}, {"sz", size}, {"px", std::to_string(std::round(price))}});
    return answer["data"][0].value("ordId", "");
  }

  Answer preflight(const std::string& mode = "demo") {
    return call("POST", "/api/engine/preflight", Json{{"mode", mode}});
  }
  Answer enrol(const std::string& token, const Json& preserve = true) {
    return call("POST", "/api/engine/prepare-external",
                Json{{"mode", "demo"}, {"token", token}, {"preserve_external", preserve}});
  }
  std::string state_text() const {
    const auto path = root() / "orvo_state_demo.json";
    return std::filesystem::exists(path) ? read_file(path) : "";
  }

  // Starts the real worker through the console, waits until its telemetry
  // has a row for every contract of the configuration that `visited` accepts,
  // and stops it cooperatively; returns the last telemetry.
  Json run_worker(const std::function<bool(const Json& telemetry)>& visited = {}) {
    ScopedEnv exe("HARBROOK_EXECUTABLE", harbrook::testing::harbrook_binary().string());
    ScopedEnv feed("HARBROOK_ANALYSIS_URL", "http://127.0.0.1:1");
    harbrook::testing::write_file(root() / ".account.json", "{\"id\":\"default\"}\n");
    const Answer started = call("POST", "/api/engine/start", Json{{"mode", "demo"}});
    EXPECT_EQ(started.status, 202) << started.body;
    if (started.status != 202) return Json();
    Json telemetry;
    const Json symbols = config()["symbols"];
    auto ready = [&] {
      telemetry = read_json(root() / "runtime" / "telemetry.json", Json::object());
      const Json rows = telemetry.value("symbols", Json::object());
      if (telemetry.value("phase", Json()) != "running") return false;
      for (const auto& [symbol, ignored] : symbols.items()) {
        if (!rows.contains(symbol)) return false;
      }
      return !visited || visited(telemetry);
    };
    EXPECT_TRUE(eventually(ready, std::chrono::seconds(60)))
        << read_file(root() / "runtime" / "worker-console.log") << telemetry;
    const Answer stop =
        call("POST", "/api/engine/stop", Json{{"engine_id", telemetry["engine_id"]}, {"confirmation", "停止引擎"}});
    EXPECT_EQ(stop.status, 202) << stop.body;
    EXPECT_TRUE(eventually([&] { return !worker_running(root()) && !app_->workers.alive("default"); },
                           std::chrono::seconds(60)));
    return telemetry;
  }

  std::string add_take_profit(const std::string& size) {
    return simulator_.add_algo_order(okxsim::kDemoAccount, Json{{"instId", kBtc},
                                                                {"side", "sell"},
                                                                {"posSide", "long"},
                                                                {"sz", size},
                                                                {"reduceOnly", "true"},
                                                                {"tpTriggerPx", "90000"},
                                                                {"tpOrdPx", "-1"}});
  }

  okxsim::Simulator simulator_;
  std::optional<ScopedEnv> base_;
  std::string resting_;
  Json preserve_ = true;
};

TEST_F(PreflightRoutesTest, PreflightReportsEveryContractAndEnrolmentCommitsTheReview) {
  put_symbol(kEth);
  put_symbol(kUsdc);
  for (int i = 0; i < 100; ++i) place(kEth, "buy", "long", "1", 100 + i);
  const Json enrolled{{"version", 1},
                      {"symbol", kUsdc},
                      {"positions", {{"long", 0}, {"short", 4}}},
                      {"orders", Json::array()},
                      {"created_at", 1700000000}};
  atomic_json(root() / "orvo_state_demo.json", Json{{"symbol_states", {{kUsdc, {{"external_inventory", enrolled}}}}}});

  const Answer review = preflight();
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(review.body["account_id"], "default");
  EXPECT_EQ(review.body["mode"], "demo");
  EXPECT_EQ(review.body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(review.body["existing"], (Json{{kUsdc, enrolled["positions"]}}));
  EXPECT_EQ(review.body["blocked"], (Json{{kEth, "该交易对委托快照不完整，无法登记旧仓"}}));
  const Json& candidate = review.body["candidates"][kBtc];
  EXPECT_EQ(review.body["candidates"].size(), 1u);
  EXPECT_EQ(candidate["positions"], (Json{{"long", 2.0}, {"short", 0.0}}));
  ASSERT_EQ(candidate["orders"].size(), 1u);
  EXPECT_EQ(candidate["orders"][0]["ordId"], resting_);
  EXPECT_TRUE(simulator_.requests("place_order").empty());

  const Answer done = enrol(review.body["token"]);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, (Json{{"ok", true}, {"engine_started", false}, {"message", "旧仓旧单已单独登记；交易引擎尚未启动"}}));
  const Json state = read_json(root() / "orvo_state_demo.json");
  EXPECT_EQ(state["symbol_states"][kUsdc]["external_inventory"], enrolled);
  const Json ledger = state["symbol_states"][kBtc]["external_inventory"];
  EXPECT_EQ(ledger["positions"], candidate["positions"]);
  EXPECT_EQ(ledger["orders"], candidate["orders"]);
  const Json detail = last_detail("保留旧仓旧单并单独记账");
  EXPECT_EQ(detail["mode"], "demo");
  EXPECT_EQ(detail["symbols"], Json::array({kBtc}));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(detail["backup"].get<std::string>()) / "registration.json"));
  EXPECT_FALSE(worker_running(root()));

  // The review is used up; a new preflight shows BTC as enrolled.
  EXPECT_EQ(enrol(review.body["token"]).status, 409);
  const Answer after = preflight();
  EXPECT_EQ(after.body["existing"][kBtc], ledger["positions"]);
  EXPECT_EQ(after.body["candidates"], Json::object());
}

TEST_F(PreflightRoutesTest, EnrolmentRefusesAnythingChangedSinceTheReview) {
  struct Case {
    const char* name;
    std::function<void(const Json& review)> change;
    int status;
    std::string message;
  };
  std::optional<LockScope> worker;
  const std::string stale = "检查结果已过期或账户状态变化，请重新检查";
  const Case cases[] = {
      {"configuration changed", [&](const Json&) { put_symbol(kEth); }, 409, stale},
      {"181 seconds later", [&](const Json&) { app_->set_clock([] { return wall_clock_now() + 181; }); }, 409, stale},
      {"state file changed", [&](const Json&) { atomic_json(root() / "orvo_state_demo.json", Json{{"a", 1}}); }, 409,
       stale},
      {"credentials changed",
       [&](const Json&) { save_keys("another-pass"); },
       409, stale},
      {"fill since the review", [&](const Json&) { simulator_.fill_order(okxsim::kDemoAccount, resting_, 0.5); }, 409,
       "旧仓或委托已变化，请重新检查并确认"},
      {"preserve_external not true", [&](const Json&) { preserve_ = "true"; }, 400, "请明确选择保留旧仓旧单，另开新轮次"},
      {"worker started", [&](const Json&) { worker.emplace(root() / "runtime" / "worker.lock"); }, 409,
       "交易引擎已经运行或正在启动"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = state_text();
    const Answer review = preflight();
    ASSERT_EQ(review.status, 200) << review.body;
    ASSERT_EQ(review.body["candidates"].size(), 1u);
    c.change(review.body);
    const std::string changed = state_text();
    const Answer answer = call("POST", "/api/engine/prepare-external",
                               Json{{"mode", "demo"}, {"token", review.body["token"]}, {"preserve_external", preserve_}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_EQ(state_text(), changed);
    EXPECT_EQ(audits("保留旧仓旧单并单独记账"), 0);
    // Put things back for the next case.
    worker.reset();
    app_->set_clock(wall_clock_now);
    preserve_ = true;
    save_keys(okxsim::kDemoPassphrase);
    if (before.empty()) std::filesystem::remove(root() / "orvo_state_demo.json");
    simulator_.cancel_order(okxsim::kDemoAccount, resting_);
    resting_ = place(kBtc, "sell", "long", "1", simulator_.price(kBtc) * 1.2);
  }
}

// The records a real worker run leaves behind for contracts it holds nothing
// on carry empty exit-order ids ("pending_exit_order_id": "", telemetry
// "pending_exit": ""): those contracts count as flat, so the preflight offers
// their older exposure and a paused one can be deleted.
TEST_F(PreflightRoutesTest, AfterARealWorkerRunFlatContractsCountAsFlat) {
  put_symbol(kEth);
  put_symbol(kUsdc);
  run_worker([&](const Json&) {
    const Json state = read_json(root() / "orvo_state_demo.json", Json::object());
    return state.value("symbol_states", Json::object()).contains(kUsdc);
  });

  // What the worker wrote: the flat record with its empty exit-order ids.
  const Json record = read_json(root() / "orvo_state_demo.json")["symbol_states"][kUsdc];
  ASSERT_EQ(record.value("pending_exit_order_id", Json()), "") << record;
  ASSERT_EQ(record.value("in_position", Json()), false) << record;
  const Json row = read_json(root() / "runtime" / "telemetry.json")["symbols"][kEth];
  ASSERT_EQ(row.value("pending_exit", Json()), "") << row;

  // An order placed by hand on the flat contract after the run is offered for enrolment.
  const std::string manual = place(kUsdc, "buy", "long", "1", simulator_.price(kUsdc) * 0.8);
  const Answer review = preflight();
  ASSERT_EQ(review.status, 200) << review.body;
  ASSERT_TRUE(review.body["candidates"].contains(kUsdc)) << review.body;
  EXPECT_EQ(review.body["candidates"][kUsdc]["orders"][0]["ordId"], manual);
  const Answer enrolled = enrol(review.body["token"]);
  EXPECT_EQ(enrolled.status, 200) << enrolled.body;

  // The paused, flat contract can be deleted.
  const Answer deleted = call("DELETE", std::string("/api/symbols/") + kEth,
                              Json{{"confirmation", kEth}, {"offline_checked", true}, {"revision", revision()}});
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(config()["symbols"].contains(kEth));
}

// An enrolled contract that gains a conditional order blocks at start; while
// the strategy holds nothing there the start message points to the
// preflight, which offers the contract again, and the renewed ledger follows
// the new order, so the next start passes. Holding something itself, the
// strategy cannot renew and the preflight says what to do instead.
TEST_F(PreflightRoutesTest, EnrolledContractWithANewConditionalOrderIsEnrolledAgain) {
  Json cfg = symbol_config();
  cfg["jgjd"] = 1;  // the simulator's tick on this contract is 0.1
  put_symbol(kBtc, cfg);
  const Answer first = preflight();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(enrol(first.body["token"]).status, 200);
  const std::string algo = add_take_profit("1");

  auto row_error = [](const Json& telemetry) { return telemetry["symbols"][kBtc].value("error", std::string()); };
  const Json blocked_run = run_worker([&](const Json& t) { return !row_error(t).empty(); });
  EXPECT_EQ(row_error(blocked_run),
            "存在未单独登记的条件委托；该交易对已有旧仓隔离记录且新策略在此无持仓，请停止引擎后在启动前检查中重新登记旧仓旧单，"
            "或在交易所撤销该条件委托");
  const Json old_ledger = read_json(root() / "orvo_state_demo.json")["symbol_states"][kBtc]["external_inventory"];

  const Answer review = preflight();
  ASSERT_EQ(review.status, 200) << review.body;
  EXPECT_EQ(review.body["existing"][kBtc], old_ledger["positions"]);
  EXPECT_EQ(review.body["renewals"], Json::array({kBtc}));
  ASSERT_TRUE(review.body["candidates"].contains(kBtc)) << review.body;
  EXPECT_EQ(review.body["candidates"][kBtc]["algos"][0]["algoId"], algo);

  const Answer renewed = enrol(review.body["token"]);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const Json ledger = read_json(root() / "orvo_state_demo.json")["symbol_states"][kBtc]["external_inventory"];
  EXPECT_EQ(ledger["algos"][0]["algoId"], algo);
  EXPECT_EQ(ledger["orders"], old_ledger["orders"]);
  const Json detail = last_detail("保留旧仓旧单并单独记账");
  EXPECT_EQ(detail["renewed"], Json::array({kBtc}));
  const Json registration =
      read_json(std::filesystem::path(detail["backup"].get<std::string>()) / "registration.json");
  EXPECT_EQ(registration["replaced"][kBtc], old_ledger);

  // The next start passes the contract's gate.
  const Json clean_run = run_worker([&](const Json& t) {
    return t["symbols"][kBtc].value("updated_at", 0.0) > blocked_run["symbols"][kBtc].value("updated_at", 0.0);
  });
  EXPECT_EQ(row_error(clean_run), "");
  EXPECT_EQ(clean_run["symbols"][kBtc]["startup_blocked"], false);

  // With a record of its own on the contract (the worker's record with an
  // exit order noted), a further conditional order cannot be enrolled.
  Json state = read_json(root() / "orvo_state_demo.json");
  state["symbol_states"][kBtc]["pending_exit_order_id"] = "700000000000000099";
  atomic_json(root() / "orvo_state_demo.json", state);
  simulator_.cancel_order(okxsim::kDemoAccount, resting_);
  add_take_profit("1");
  const Answer refused = preflight();
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.body["candidates"], Json::object());
  EXPECT_EQ(refused.body["blocked"][kBtc],
            "该交易对已有旧仓隔离记录，且新策略仍有持仓或未完成的委托记录，不能重新登记；请在交易所撤销新增的条件委托后重新检查");
}

// Holds the simulator's answers to one operation until released, so that a
// test can act while a console request waits on the exchange.
class HeldReads {
 public:
  HeldReads(okxsim::Simulator& simulator, std::string operation) : simulator_(simulator) {
    simulator_.set_request_hook([this, operation](const std::string& op, bool after) {
      if (op != operation || after) return true;
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      // Bounded, so that a console that wrongly waits for this request cannot
      // hang the test: it ends it with timed_out set.
      if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; })) timed_out_ = true;
      return true;
    });
  }
  ~HeldReads() {
    release();
    simulator_.set_request_hook({});
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  okxsim::Simulator& simulator_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false, timed_out_ = false;
};

// While the preflight or the enrolment waits on the exchange, other console
// actions go through; a change they make to what the review rests on is
// caught when the route compares under the lock.
TEST_F(PreflightRoutesTest, ExchangeReadsHoldNoConsoleLock) {
  InProcessClient second(*app_);
  second.headers = client_->headers;
  second.set_cookie(app_->session_cookie_name(), client_->cookie(app_->session_cookie_name()));
  auto in_background = [&](const std::string& target, const Json& body) {
    return std::async(std::launch::async, [&second, target, body] {
      return second.post_json(target, body);
    });
  };

  struct Case {
    const char* name;
    std::function<Json()> request;  // the body of the held request
    const char* target;
  };
  const Case cases[] = {
      {"preflight", [] { return Json{{"mode", "demo"}}; }, "/api/engine/preflight"},
      {"enrolment",
       [&] {
         const Answer reviewed = preflight();
         EXPECT_EQ(reviewed.status, 200) << reviewed.body;
         return Json{{"mode", "demo"}, {"token", reviewed.body["token"]}, {"preserve_external", true}};
       },
       "/api/engine/prepare-external"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = c.request();
    std::optional<HeldReads> held;
    held.emplace(simulator_, "pending_orders");
    auto answer = in_background(c.target, body);
    ASSERT_TRUE(held->wait_entered());
    // A configuration change goes through at once, while the read is held.
    const double delay = config()["symbol_delay"].get<double>() + 0.5;
    const Answer changed = call("PUT", "/api/settings", Json{{"symbol_delay", delay}, {"revision", revision()}});
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the change waited for the held request to end";
    EXPECT_FALSE(held->timed_out());
    held.reset();
    const Response held_answer = answer.get();
    EXPECT_EQ(held_answer.status, 409) << held_answer.body;
    EXPECT_EQ(parse_json(held_answer.body)["error"], "检查结果已过期或账户状态变化，请重新检查");
  }
  EXPECT_EQ(state_text(), "");
  EXPECT_EQ(audits("保留旧仓旧单并单独记账"), 0);
}

TEST_F(PreflightRoutesTest, StartupRefusals) {
  EXPECT_EQ(preflight("paper").error(), "请选择模拟盘或实盘");
  EXPECT_EQ(preflight("live").error(), "请先配置对应环境的 API 凭据");
  LockScope worker(root() / "runtime" / "worker.lock");
  EXPECT_EQ(preflight().error(), "交易引擎已经运行或正在启动");
  worker.lock().release();
  // A review without candidates.
  simulator_.cancel_order(okxsim::kDemoAccount, resting_);
  simulator_.set_position(okxsim::kDemoAccount, kBtc, "long", 0, 0);
  const Answer empty = preflight();
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body["candidates"], Json::object());
  EXPECT_EQ(enrol(empty.body["token"]).error(), "没有待登记的旧仓旧单");
  EXPECT_EQ(enrol("no-such-token").error(), "检查结果已过期或账户状态变化，请重新检查");
}

TEST(StartupReviews, KeepAtMostTheNewestHundredUnexpired) {
  StartupReviews reviews;
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back(reviews.add(StartupReview{}, 1000 + i));
  EXPECT_EQ(reviews.size(), 100u);
  ASSERT_TRUE(reviews.find(tokens[0]));
  EXPECT_EQ(reviews.find(tokens[0])->expires, 1180);
  // Full: the oldest goes.
  const std::string newest = reviews.add(StartupReview{}, 1100);
  EXPECT_EQ(reviews.size(), 100u);
  EXPECT_FALSE(reviews.find(tokens[0]));
  EXPECT_TRUE(reviews.find(newest));
  // Expired ones go first: those stored at 1001 and 1002 have expired by 1182.
  reviews.add(StartupReview{}, 1182);
  EXPECT_EQ(reviews.size(), 99u);
  EXPECT_FALSE(reviews.find(tokens[2]));
  EXPECT_TRUE(reviews.find(tokens[3]));
}

}  // namespace
}  // namespace harbrook::console::testing
