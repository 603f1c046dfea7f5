// Enrolment of older exposure against the simulator: every kind of older
// position and order the exchange may hold, the refusals that leave the state
// file untouched, and a process killed between the backup and the state write.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "ledger/conditional_orders.h"
#include "ledger/external_inventory.h"
#include "ledger/prepare_external_inventory.h"
#include "ledger_fixture.h"
#include "testing/temp_dir.h"

namespace harbrook::testing {
namespace {

namespace fs = std::filesystem;

class EnrolmentTest : public LedgerTest {
 protected:
  const fs::path& root() const { return ctx_.context.account_root; }
  const fs::path& state_path() const { return ctx_.context.state_path; }  // the "live" state file

  Json enrol(const Json& expected = Json(), const std::function<void()>& hook = {}) {
    return prepare_many(root(), {kSymbol}, "live", *client_, *client_, expected, hook);
  }

  // The ledger a review would show now (captured without the lock).
  Json review() {
    const Json positions = rows(client_->positions(Json{{"instType", "SWAP"}, {"instId", kSymbol}}));
    const Json orders = rows(client_->pending_orders(Json{{"instType", "SWAP"}, {"instId", kSymbol}}));
    return Json{{kSymbol, capture(kSymbol, positions, orders, conditional::pending(*client_, kSymbol))}};
  }

  std::string add_algo(const Json& fields) {
    Json algo{{"instId", kSymbol}, {"side", "sell"}, {"posSide", "long"}, {"reduceOnly", "true"}};
    for (const auto& [key, value] : fields.items()) algo[key] = value;
    return sim_.add_algo_order(okxsim::kDemoAccount, algo);
  }

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    if (!fs::exists(root() / "backups")) return out;
    for (const auto& entry : fs::directory_iterator(root() / "backups")) out.push_back(entry.path());
    return out;
  }

  // The demo account as new: no positions, orders or conditional orders.
  void reset_account() {
    sim_.add_account(okxsim::AccountProfile{okxsim::kDemoAccount});
    sim_.add_api_key(okxsim::kDemoAccount,
                     okxsim::ApiKey{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase});
  }

  std::optional<LockScope> held_;
  std::string resting_;

  // A state file with another contract's record, as a worker left it.
  std::string seed_state() {
    ctx_.write_state(Json{{"symbol_states", {{"ETH-USDT-SWAP", {{"in_position", false}, {"layer_idx", -1}}}}},
                          {"saved_at", 1700000000}});
    return read_file(state_path());
  }
};

TEST_F(EnrolmentTest, EveryKindOfOlderExposureIsEnrolled) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int version;
    double long_side, short_side;
    size_t orders, algos;
  };
  const Case cases[] = {
      {"position placed by hand", [&] { sim_.set_position(okxsim::kDemoAccount, kSymbol, "short", 3, 60000); }, 1, 0,
       3, 0, 0},
      {"manual market buy", [&] { manual_order("buy", "long", 1.5); }, 1, 1.5, 0, 0, 0},
      {"pending limit orders",
       [&] {
         manual_order("buy", "long", 2);
         manual_order("sell", "long", 1, "limit", high_price());
         manual_order("buy", "long", 1, "limit", std::round(sim_.price(kSymbol) * 0.8));
       },
       1, 2, 0, 2, 0},
      {"fixed-size take profit",
       [&] {
         sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 2.5, 60000);
         add_algo({{"sz", "2"}, {"tpTriggerPx", "1E+6"}, {"tpOrdPx", "-1"}});
       },
       2, 2.5, 0, 0, 1},
      {"full-position take profit",
       [&] {
         sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 2.5, 60000);
         add_algo({{"closeFraction", "1"}, {"tpTriggerPx", "1E+6"}, {"tpOrdPx", "-1"}, {"tdMode", "cross"}});
       },
       3, 2.5, 0, 0, 1},
      {"triggered take profit's resting limit child",
       [&] {
         sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 2, 60000);
         sim_.trigger_algo(okxsim::kDemoAccount,
                           add_algo({{"sz", "1"}, {"tpTriggerPx", "1"}, {"tpOrdPx", std::to_string(high_price())}}));
       },
       1, 2, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_.write_state(Json::object());
    fs::remove_all(root() / "backups");
    reset_account();
    c.arrange();

    const Json result = enrol(review());
    const Json& ledger = result["ledgers"][kSymbol];
    EXPECT_EQ(result["engine_started"], false);
    EXPECT_EQ(ledger["version"], c.version);
    EXPECT_EQ(ledger["positions"], (Json{{"long", c.long_side}, {"short", c.short_side}}));
    EXPECT_EQ(ledger["orders"].size(), c.orders);
    EXPECT_EQ(ledger.value("algos", Json::array()).size(), c.algos);
    for (const Json& order : ledger["orders"]) EXPECT_EQ(order.size(), kOrderKeys.size()) << order.dump();

    const Json saved = ctx_.record(kSymbol);
    EXPECT_EQ(saved, (Json{{"in_position", false}, {"layer_idx", -1}, {"external_inventory", ledger}}));
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(read_json(backups()[0] / "orvo_state.json"), Json::object());
    const Json registration = read_json(backups()[0] / "registration.json");
    EXPECT_EQ(registration["symbols"], Json::array({kSymbol}));
    EXPECT_EQ(registration["mode"], "live");
    EXPECT_EQ(registration["ledgers"][kSymbol], ledger);
    EXPECT_EQ(registration["action"], "保留旧仓与旧挂单，新策略单独记账；未启动引擎");
    EXPECT_EQ(result["backup"], backups()[0].string());

    // The enrolled records restore into a trader, which is guarded from then on.
    auto t = trader();
    EXPECT_EQ(t->external_inventory, ledger);
    for (const Json& order : sim_.orders(okxsim::kDemoAccount)) {
      if (order["state"] == "live") sim_.cancel_order(okxsim::kDemoAccount, order["ordId"]);
    }
  }
}

TEST_F(EnrolmentTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::string s = kSymbol;
  const Case cases[] = {
      {"oco", [&] { add_algo({{"ordType", "oco"}, {"sz", "1"}, {"tpTriggerPx", "1E+6"}, {"slTriggerPx", "1"}}); },
       s + "：存在暂不支持登记的 oco 委托"},
      {"trigger", [&] { add_algo({{"ordType", "trigger"}, {"sz", "1"}, {"triggerPx", "1E+6"}, {"orderPx", "-1"}}); },
       s + "：存在暂不支持登记的 trigger 委托"},
      {"trailing", [&] { add_algo({{"ordType", "move_order_stop"}, {"sz", "1"}, {"callbackRatio", "0.01"}}); },
       s + "：存在暂不支持登记的 move_order_stop 委托"},
      {"stop-loss part",
       [&] { add_algo({{"sz", "1"}, {"tpTriggerPx", "1E+6"}, {"tpOrdPx", "-1"}, {"slTriggerPx", "1"}}); },
       s + "：旧条件单仅支持固定张数或整仓、只减仓的单向止盈；止损组合及移动委托需另行核对"},
      {"post-only order",
       [&] {
         Json params = order_params("sell", "long", 1, "limit", high_price());
         params["ordType"] = "post_only";
         placed_id(sim_.manual_order(okxsim::kDemoAccount, params));
       },
       "旧挂单身份或类型无效"},
      {"one-way position",
       [&] {
         sim_.set_pos_mode(okxsim::kDemoAccount, "net_mode");
         sim_.set_position(okxsim::kDemoAccount, kSymbol, "net", 1, 60000);
       },
       "旧仓隔离要求双向持仓模式"},
      {"100 pending orders",
       [&] {
         for (int i = 0; i < 100; ++i) manual_order("buy", "long", 1, "limit", 1000 + i);
       },
       "委托快照不完整，禁止登记旧仓"},
      {"strategy in position",
       [&] {
         ctx_.write_state(Json{{"symbol_states", {{kSymbol, {{"in_position", true}, {"layer_idx", 0}}}}}});
       },
       "已有新策略仓位或隔离记录，禁止覆盖"},
      {"already enrolled",
       [&] {
         ctx_.write_state(Json{{"symbol_states", {{kSymbol, {{"external_inventory", review()[kSymbol]}}}}}});
       },
       "已有新策略仓位或隔离记录，禁止覆盖"},
      {"record not a record", [&] { ctx_.write_state(Json{{"symbol_states", {{kSymbol, 1}}}}); }, "策略状态格式无效"},
      {"worker running", [&] { held_.emplace(root() / "runtime" / "worker.lock"); }, kBusyMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_state();
    fs::remove_all(root() / "backups");
    reset_account();
    sim_.set_position(okxsim::kDemoAccount, kSymbol, "long", 2, 60000);
    c.arrange();
    const std::string before = read_file(state_path());
    sim_.clear_requests();

    EXPECT_EQ(error_of([&] { enrol(); }), c.message);
    EXPECT_EQ(read_file(state_path()), before);
    EXPECT_TRUE(backups().empty());
    if (c.message == kBusyMessage) {
      EXPECT_TRUE(sim_.requests().empty());
    }
    held_.reset();
  }
  EXPECT_EQ(error_of([&] { prepare_many(root(), {kSymbol}, "paper", *client_, *client_); }), "Invalid mode");
}

TEST_F(EnrolmentTest, ChangesDuringTheEnrolmentAreRefused) {
  struct Case {
    const char* name;
    // Runs once, before the exchange answers the n-th positions read.
    int positions_read;
    std::function<void()> change;
    std::string message;
  };
  const Case cases[] = {
      {"fill between the two snapshots", 2,
       [&] { sim_.fill_order(okxsim::kDemoAccount, resting_, 0.5); }, "旧仓或委托已变化，请重新检查并确认"},
      {"new order between the two snapshots", 2, [&] { manual_order("buy", "long", 1, "limit", 1000); },
       "旧仓或委托已变化，请重新检查并确认"},
      {"state written during the snapshots", 2,
       [&] { ctx_.write_state(Json{{"symbol_states", Json::object()}, {"saved_at", 1}}); },
       "策略状态并发变化，禁止覆盖"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_state();
    reset_account();
    manual_order("buy", "long", 2);
    resting_ = manual_order("sell", "long", 1, "limit", high_price());
    const std::string before = read_file(state_path());
    int reads = 0;
    sim_.set_request_hook([&](const std::string& operation, bool after) {
      if (operation == "positions" && !after && ++reads == c.positions_read) c.change();
      return true;
    });
    EXPECT_EQ(error_of([&] { enrol(); }), c.message);
    sim_.set_request_hook({});
    if (c.message != "策略状态并发变化，禁止覆盖") {
      EXPECT_EQ(read_file(state_path()), before);
    }
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(EnrolmentTest, AChangeSinceTheReviewIsRefused) {
  seed_state();
  manual_order("buy", "long", 2);
  const std::string resting = manual_order("sell", "long", 1, "limit", high_price());
  const Json reviewed = review();
  const std::string before = read_file(state_path());

  sim_.fill_order(okxsim::kDemoAccount, resting, 0.4);
  EXPECT_EQ(error_of([&] { enrol(reviewed); }), "旧仓或委托已变化，请重新检查并确认");
  EXPECT_EQ(error_of([&] { enrol(Json{{"ETH-USDT-SWAP", reviewed[kSymbol]}}); }), "旧仓或委托已变化，请重新检查并确认");
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_TRUE(backups().empty());

  // A new review sees the fill and goes through.
  const Json result = enrol(review());
  EXPECT_EQ(result["ledgers"][kSymbol]["positions"]["long"], 1.6);
  EXPECT_EQ(result["ledgers"][kSymbol]["orders"][0]["accFillSz"], "0.4");
}

TEST_F(EnrolmentTest, TwoContractsShareOneBackupAndKeepOtherRecords) {
  const std::string before = seed_state();
  manual_order("buy", "long", 2);
  sim_.manual_order(okxsim::kDemoAccount, Json{{"instId", "ETH-USDT-SWAP"}, {"tdMode", "cross"}, {"side", "sell"},
                                               {"posSide", "short"}, {"ordType", "market"}, {"sz", "3"}});
  const Json result =
      prepare_many(root(), {kSymbol, "ETH-USDT-SWAP"}, "live", *client_, *client_, Json(), {});
  const Json state = ctx_.state();
  EXPECT_EQ(state["saved_at"], 1700000000);
  EXPECT_EQ(state["symbol_states"][kSymbol]["external_inventory"]["positions"]["long"], 2.0);
  EXPECT_EQ(state["symbol_states"]["ETH-USDT-SWAP"],
            (Json{{"in_position", false}, {"layer_idx", -1}, {"external_inventory", result["ledgers"]["ETH-USDT-SWAP"]}}));
  EXPECT_EQ(result["ledgers"]["ETH-USDT-SWAP"]["positions"]["short"], 3.0);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(read_json(backups()[0] / "orvo_state.json"), parse_json(before));
  EXPECT_EQ(read_json(backups()[0] / "registration.json")["symbols"], Json::array({kSymbol, "ETH-USDT-SWAP"}));
}

TEST_F(EnrolmentTest, AProcessKilledBeforeTheStateWriteLeavesTheOldStateWhole) {
  const std::string before = seed_state();
  manual_order("buy", "long", 2);
  const std::string base_url = sim_.base_url();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A client of its own: the parent's keeps its connection.
    ClientOptions options{okxsim::kDemoApiKey, okxsim::kDemoSecretKey, okxsim::kDemoPassphrase, "1", base_url,
                          std::chrono::seconds(10)};
    auto client = make_exchange_client(options);
    try {
      prepare_many(root(), {kSymbol}, "live", *client, *client, Json(), [] { raise(SIGKILL); });
    } catch (...) {
      _exit(2);
    }
    _exit(3);  // the state was written: the kill point was not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(read_file(state_path()), before);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(read_json(backups()[0] / "orvo_state.json"), parse_json(before));
  EXPECT_TRUE(fs::exists(backups()[0] / "registration.json"));

  // The dead process's lock is gone; enrolling again goes through.
  const Json result = enrol();
  EXPECT_EQ(ctx_.record(kSymbol)["external_inventory"], result["ledgers"][kSymbol]);
  EXPECT_EQ(backups().size(), 2u);
}

}  // namespace
}  // namespace harbrook::testing
