// Collection against the loopback simulator: what is read, how it pages,
// what is stored, and how failures, refresh intervals and new credentials
// show in the snapshot file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/documents.h"
#include "monitor/monitor_fixture.h"
#include "monitor/sections.h"
#include "monitor/store.h"

namespace harbrook::monitor::testing {
namespace {

const std::set<std::string> kReadOperations = {
    "trading_balance", "positions",         "pending_orders", "pending_algo_orders", "funding_balances",
    "bills_archive",   "fills_history",     "positions_history", "withdrawal_history"};

std::vector<std::string> keys_of(const Json& row) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  return keys;
}

// The listed columns that a row holds, in listed order.
std::vector<std::string> expected_keys(const Json& row, const std::vector<std::string>& columns) {
  std::vector<std::string> keys;
  for (const std::string& column : columns) {
    if (row.contains(column)) keys.push_back(column);
  }
  return keys;
}

class CollectionTest : public MonitorTest {
 protected:
  std::string ms_ago(double seconds) { return std::to_string(static_cast<int64_t>((now_ - seconds) * 1000)); }

  // `count` bills of the account, one second apart, the newest `newest_age` seconds old.
  void add_bills(const std::string& account, int count, double newest_age) {
    for (int i = 0; i < count; ++i) {
      sim_.add_bill(account, Json{{"ts", ms_ago(newest_age + i)}, {"pnl", "1"}, {"fee", "-0.1"}});
    }
  }

  // A simulator account of its own and an account root holding its key.
  std::filesystem::path account_root(const std::string& name) {
    okxsim::AccountProfile profile;
    profile.name = name;
    profile.uid = std::to_string(std::hash<std::string>{}(name));  // its own user, so its own rate limits
    sim_.add_account(profile);
    sim_.add_api_key(name, okxsim::ApiKey{name + "-key", name + "-secret", name + "-pass"});
    std::filesystem::path root = make_root(name);
    save_demo_credentials(root, name + "-key", name + "-secret", name + "-pass");
    return root;
  }
};

TEST_F(CollectionTest, ReadsEverySectionWithReadOperationsOnly) {
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap, "long", 2, 59000);
  sim_.set_position(okxsim::kDemoAccount, okxsim::kSeedSwap2, "short", 5, 3100);
  Json placed = sim_.manual_order(okxsim::kDemoAccount, Json{{"instId", okxsim::kSeedSwap}, {"side", "buy"},
                                                             {"posSide", "long"}, {"ordType", "limit"},
                                                             {"px", "50000"}, {"sz", "1"}});
  ASSERT_EQ(placed["code"], "0");
  std::vector<std::string> algo_ids;
  for (const char* kind : {"move_order_stop", "trigger", "oco", "conditional"}) {
    algo_ids.push_back(sim_.add_algo_order(okxsim::kDemoAccount,
                                           Json{{"instId", okxsim::kSeedSwap}, {"ordType", kind}, {"side", "sell"},
                                                {"posSide", "long"}, {"sz", "1"}, {"tpTriggerPx", "70000"}}));
  }
  sim_.set_funding_balance(okxsim::kDemoAccount, "BTC", 0.5);
  sim_.seed_history(okxsim::kDemoAccount, okxsim::HistorySeed{});
  monitor_ = make_monitor();
  sim_.clear_requests();
  collect(*monitor_, root_);

  // Nothing but reads, and each section read as the table says.
  std::map<std::string, int> calls;
  for (const auto& request : sim_.requests()) {
    EXPECT_EQ(request.method, "GET") << request.path;
    EXPECT_TRUE(kReadOperations.count(request.operation)) << request.path;
    EXPECT_EQ(request.status, 200) << request.path;
    calls[request.operation] += 1;
  }
  std::vector<std::string> algo_kinds_asked;
  for (const auto& request : sim_.requests("pending_algo_orders")) algo_kinds_asked.push_back(request.query);
  EXPECT_EQ(algo_kinds_asked, (std::vector<std::string>{"ordType=conditional&limit=100", "ordType=oco&limit=100",
                                                        "ordType=trigger&limit=100",
                                                        "ordType=move_order_stop&limit=100"}));
  for (const auto& request : sim_.requests("fills_history")) EXPECT_EQ(request.query.rfind("instType=", 0), 0u);

  Json snapshot = stored(root_);
  std::vector<std::string> names = keys_of(snapshot["sections"]);
  std::vector<std::string> order;
  for (const SectionKind& kind : section_kinds()) order.push_back(kind.name);
  EXPECT_EQ(names, order);
  for (const SectionKind& kind : section_kinds()) {
    const Json& section = snapshot["sections"][kind.name];
    EXPECT_EQ(keys_of(section), (std::vector<std::string>{"rows", "attempted_at", "updated_at", "error", "incomplete",
                                                          "window_start"}))
        << kind.name;
    EXPECT_TRUE(section["error"].is_null()) << kind.name;
    EXPECT_FALSE(section["incomplete"]) << kind.name;
    EXPECT_EQ(section["attempted_at"], now_.load()) << kind.name;
    if (kind.windowed()) {
      EXPECT_EQ(section["window_start"], cutoff_ms(now_)) << kind.name;
    } else {
      EXPECT_TRUE(section["window_start"].is_null()) << kind.name;
    }
    EXPECT_FALSE(section["rows"].empty()) << kind.name;
    for (const Json& row : section["rows"]) {
      if (std::string(kind.name) != "balance") {
        EXPECT_EQ(keys_of(row), expected_keys(row, *kind.columns)) << kind.name;
      }
    }
  }
  const Json& balance = snapshot["sections"]["balance"]["rows"][0];
  EXPECT_EQ(keys_of(balance), (std::vector<std::string>{"totalEq", "adjEq", "imr", "mmr", "mgnRatio", "uTime",
                                                        "details"}));
  EXPECT_EQ(keys_of(balance["details"][0]), (std::vector<std::string>{"ccy", "eq", "eqUsd", "cashBal", "availBal",
                                                                      "availEq", "frozenBal", "upl"}));
  EXPECT_EQ(snapshot["sections"]["positions"]["rows"].size(), 2u);
  EXPECT_EQ(snapshot["sections"]["orders"]["rows"][0]["ordId"], placed["data"][0]["ordId"]);
  std::vector<std::string> stored_algos;
  for (const Json& row : snapshot["sections"]["algos"]["rows"]) stored_algos.push_back(row["ordType"]);
  EXPECT_EQ(stored_algos, (std::vector<std::string>{"conditional", "oco", "trigger", "move_order_stop"}));
  for (const Json& row : snapshot["sections"]["fills_futures"]["rows"]) EXPECT_EQ(row["instType"], "FUTURES");
  for (const Json& row : snapshot["sections"]["closed"]["rows"]) EXPECT_EQ(row["instType"], "SWAP");
  EXPECT_EQ(snapshot["sections"]["funding"]["rows"].size(), 2u);

  // A pause after every page that another follows, after each algo kind and
  // after each section: 11 paged reads (orders, four algo kinds, six windowed).
  int paged_calls = 0;
  for (const char* operation : {"pending_orders", "pending_algo_orders", "bills_archive", "fills_history",
                                "positions_history", "withdrawal_history"}) {
    paged_calls += calls[operation];
  }
  EXPECT_EQ(pauses_.load(), static_cast<int>(section_kinds().size()) + 4 + (paged_calls - 11));
  EXPECT_GE(calls["bills_archive"], 2);

  // The scope is watched and the stored location belongs to the credentials.
  EXPECT_EQ(location(root_).filename().string().size(), 64u);
  EXPECT_EQ(harbrook::testing::file_mode(location(root_)), 0700u);
  EXPECT_EQ(harbrook::testing::file_mode(location(root_) / "snapshot.json"), 0600u);
}

TEST_F(CollectionTest, PagesAsTheListingDemands) {
  using Setup = std::function<void(const std::string& account)>;
  struct Case {
    const char* name;
    Setup setup;
    const char* section;
    const char* operation;
    size_t rows;
    bool incomplete;
    int calls;
  };
  const std::vector<Case> cases = {
      {"a short page ends the read", [&](const std::string& a) { add_bills(a, 150, 10); }, "bills",
       "bills_archive", 150, false, 2},
      {"a page reaching below the cut-off ends it; older rows are dropped",
       [&](const std::string& a) {
         add_bills(a, 150, 10);
         add_bills(a, 100, kRetentionSeconds + 10);
       },
       "bills", "bills_archive", 150, false, 2},
      {"ten full pages and more", [&](const std::string& a) { add_bills(a, 1050, 10); }, "bills", "bills_archive",
       1000, true, 10},
      {"equal rows on consecutive pages are stored once",
       [&](const std::string& a) {
         add_bills(a, 150, 10);
         okxsim::Fault inclusive;
         inclusive.kind = okxsim::Fault::Kind::kInclusiveCursor;
         inclusive.times = 1;
         // The first call ("after" empty) uses it up harmlessly; the second
         // page then repeats the first page's last row.
         sim_.inject_fault("bills_archive", inclusive);
         sim_.inject_fault("bills_archive", inclusive);
       },
       "bills", "bills_archive", 150, false, 2},
      {"rows sharing the boundary time go on but mark the read incomplete",
       [&](const std::string& a) {
         for (int i = 0; i < 98; ++i) sim_.add_withdrawal(a, Json{{"ts", ms_ago(10 + i)}});
         for (int i = 0; i < 4; ++i) sim_.add_withdrawal(a, Json{{"ts", ms_ago(500)}});
         sim_.add_withdrawal(a, Json{{"ts", ms_ago(600)}});
       },
       // The second page starts below the shared time: two of its rows are never listed.
       "withdrawals", "withdrawal_history", 101, true, 2},
      {"closed positions sharing the boundary time come together",
       [&](const std::string& a) {
         for (int i = 0; i < 99; ++i) sim_.add_closed_position(a, Json{{"uTime", ms_ago(10 + i)}});
         for (int i = 0; i < 3; ++i) sim_.add_closed_position(a, Json{{"uTime", ms_ago(500)}});
       },
       "closed", "positions_history", 102, true, 2},
  };
  monitor_ = make_monitor();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = "paging" + std::to_string(index++);
    std::filesystem::path root = account_root(account);
    c.setup(account);
    sim_.clear_requests();
    collect(*monitor_, root);
    const Json section = stored_section(root, c.section);
    EXPECT_TRUE(section["error"].is_null()) << section["error"];
    EXPECT_EQ(section["rows"].size(), c.rows);
    EXPECT_EQ(section["incomplete"], c.incomplete);
    int calls = 0;
    for (const auto& request : sim_.requests(c.operation)) calls += request.query.find("instType=FUTURES") == std::string::npos;
    EXPECT_EQ(calls, c.calls);
    std::set<std::string> distinct;
    for (const Json& row : section["rows"]) distinct.insert(canonical_json(row));
    EXPECT_EQ(distinct.size(), section["rows"].size());
    const char* key = find_section(c.section)->time_key;
    for (const Json& row : section["rows"]) EXPECT_GE(std::stoll(row[key].get<std::string>()), cutoff_ms(now_));
  }
}

}  // namespace
}  // namespace harbrook::monitor::testing
