/*
 * Runs the synchronizer end to end: it reads a configuration from a temporary directory, asks the
 * loopback feed, and writes the merged document, a backup, a status file and an audit call. Most
 * tests call sync() directly and move the fake clock, and the last one starts the background
 * thread. Each make() gives a new object, so due times and holds have to survive through the files
 * under runtime. Tests that repeat a sync at the same instant therefore delete that directory
 * first.
 */
#include "analysis/synchronizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>

#include <fstream>

#include "analysis/feed_fixture.h"
#include "core/config_schema.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "testing/temp_dir.h"

namespace harbrook::analysis {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FeedServer;
using testing::iso;
using testing::kNow;
using testing::make_snapshot;

// Holds copies of what the callback received, so the assertions can compare them after sync() has
// returned.
struct AuditCall {
  fs::path root;
  Json before, after;
};

class SynchronizerTest : public ::testing::Test {
 protected:
  // One contract follows the analysis and the other keeps the default settings, so every sync also
  // shows whether the manual one is left alone. sz and entrading get values of their own because
  // the merge must not touch them.
  SynchronizerTest() : clock_(std::make_shared<FakeClock>(kNow)) {
    config_ = {{"symbol_delay", 0.5},
               {"symbols", {{"BTC-USDT-SWAP", testing::ai_symbol_config()},
                            {"ETH-USDT-SWAP", default_symbol_config()}}}};
    config_["symbols"]["BTC-USDT-SWAP"]["sz"] = 3;
    config_["symbols"]["BTC-USDT-SWAP"]["entrading"] = true;
    atomic_json(root() / "orvo.json", config_);
  }

  std::unique_ptr<Synchronizer> make(std::chrono::milliseconds pause = std::chrono::milliseconds(15000)) {
    SynchronizerOptions options;
    options.source.origin = server_.origin();
    options.source.clock = clock_;
    options.loop_pause = pause;
    return std::make_unique<Synchronizer>(
        dir_.path(), [this] { return std::vector<fs::path>{root()}; },
        [this](const fs::path& root, const Json& before, const Json& after) {
          // The callback runs on whichever thread performs the sync, which is the background one
          // in the last test.
          std::lock_guard<std::mutex> lock(audit_mutex_);
          audits_.push_back({root, before, after});
        },
        options);
  }

  fs::path root() const { return dir_.path(); }
  Json document() { return read_json(root() / "orvo.json"); }
  Json status() { return read_json(root() / "runtime/ai-status.json", Json::object()); }
  size_t backups() {
    size_t count = 0;
    if (fs::exists(root() / "backups")) {
      // Adding the comparison counts 1 for a .json file and 0 for others, so a stray notes.txt
      // does not affect the limit tests.
      for (const auto& entry : fs::directory_iterator(root() / "backups")) count += entry.path().extension() == ".json";
    }
    return count;
  }

  harbrook::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  FeedServer server_;
  Json config_;
  std::mutex audit_mutex_;
  std::vector<AuditCall> audits_;
};

TEST_F(SynchronizerTest, FirstSyncWritesAnalysisFieldsAndKeepsTheRest) {
  server_.serve(make_snapshot(kNow, "3.1"));
  make()->sync(root());

  Json expected = config_;
  Json& btc = expected["symbols"]["BTC-USDT-SWAP"];
  // The direction is short although the snapshot says long, because its price 101 is above the
  // midpoint 100.
  const Json analysis = {{"dkcs", "short"}, {"kdjgd", 95}, {"kdjgu", 105}, {"zsd", 90},
                         {"zsk", 110},      {"zy", 0.004},  {"ai_midpoint", 100}};
  for (const auto& [key, value] : analysis.items()) btc[key] = value;
  // Just these two members are assigned. Replacing the whole martingale object would lose the
  // contract's other layer settings.
  btc["martingale"]["intervals"] = {0.01, 0.02, 0.03};
  btc["martingale"]["tp_ratio"] = 0.005;
  EXPECT_EQ(document(), expected);  // sz, cwsx, entrading and the manual contract untouched

  // The next update is 1800 s ahead, although the snapshot's nextRangeUpdateAt lies 3600 s ahead.
  EXPECT_EQ(status(), Json::parse(R"({"BTC-USDT-SWAP":{"updated_at":)" + number_text(kNow) +
                                  R"(,"range_updated_at":")" + iso(kNow - 600) + R"(","next_update":)" +
                                  number_text(kNow + 1800) + R"(,"error":""}})"));
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].root, root());
  EXPECT_EQ(audits_[0].before, config_);
  EXPECT_EQ(audits_[0].after, expected);
  ASSERT_EQ(backups(), 1u);
  // Dereferencing the iterator needs an existing entry. The ASSERT above ends the test when there
  // is none.
  EXPECT_EQ(read_json(fs::directory_iterator(root() / "backups")->path()), config_);

  // Not due again until its next update: no request, nothing written.
  clock_->advance(1799);
  make()->sync(root());
  EXPECT_EQ(server_.requests(), 1);
  clock_->advance(1);
  // The first snapshot expired at kNow + 290, so the feed needs a new one for this later moment.
  // Its parameters are equal, which is why the status moves on and the document does not.
  server_.serve(make_snapshot(kNow + 1800, "3.1"));
  make()->sync(root());
  EXPECT_EQ(server_.requests(), 2);
  EXPECT_EQ(status()["BTC-USDT-SWAP"]["updated_at"], kNow + 1800);
  EXPECT_EQ(audits_.size(), 1u);  // same parameters: the document did not change
}

// The feed's time gets 15 s added and is then kept between 60 and 1800 s from now. So 300 becomes
// 315, 10 becomes 25 and is raised to 60, 3600 is lowered to 1800, and a time in the past gives
// 60.
TEST_F(SynchronizerTest, NextUpdateFollowsTheFeed) {
  static const struct {
    double feed_next;  // seconds from now
    double expected;   // next_update - now
  } cases[] = {{300, 315}, {10, 60}, {3600, 1800}, {-100, 60}};
  for (const auto& c : cases) {
    Json snapshot = make_snapshot(kNow);
    snapshot["details"]["BTC-USDT-SWAP"]["parameterAnalysis"] = {{"bollinger", {{"nextUpdateAt", iso(kNow + c.feed_next)}}}};
    server_.serve(snapshot);
    // With the clock standing still, the status left by the previous row would make the contract
    // not due, and the cached snapshot would hide the new one.
    fs::remove_all(root() / "runtime");  // status and the cached snapshot
    atomic_json(root() / "orvo.json", config_);
    make()->sync(root());
    EXPECT_EQ(status()["BTC-USDT-SWAP"]["next_update"], kNow + c.expected) << c.feed_next;
  }

  // A null time means the feed names none: the recommendation still applies.
  Json snapshot = make_snapshot(kNow, "3.1");
  snapshot["details"]["BTC-USDT-SWAP"]["parameterAnalysis"] = {{"bollinger", {{"nextUpdateAt", nullptr}}}};
  server_.serve(snapshot);
  fs::remove_all(root() / "runtime");
  atomic_json(root() / "orvo.json", config_);
  make()->sync(root());
  EXPECT_EQ(status()["BTC-USDT-SWAP"]["error"], "");
  EXPECT_EQ(status()["BTC-USDT-SWAP"]["next_update"], kNow + 1800);
  EXPECT_NE(document(), config_);
}

TEST_F(SynchronizerTest, FailuresAreRecordedAndLeaveTheDocument) {
  Json four_layers = config_;
  // Both the count and the intervals go to four, so the stored contract is consistent in itself
  // and the mismatch with the three-layer feed is the sole problem.
  four_layers["symbols"]["BTC-USDT-SWAP"]["martingale"]["n"] = 4;
  four_layers["symbols"]["BTC-USDT-SWAP"]["martingale"]["intervals"] = {0.01, 0.01, 0.01, 0.01};
  const struct {
    const char* name;
    Json document;
    std::function<void(FeedServer&)> feed;
    const char* error;
  } cases[] = {
      {"feed down", config_, [](FeedServer& s) { s.serve_text("", 500); }, kUnavailableMessage},
      {"layer count", four_layers, [](FeedServer& s) { s.serve(make_snapshot(kNow, "3.0")); },
       "AI 分析需要 3 层，当前为 4 层；请切回手动调整层数后重新获取"},
      {"contract skipped", config_,
       [](FeedServer& s) {
         Json snapshot = make_snapshot(kNow);
         // The contract moves from configs to skipped, and the reason given there has to reach the
         // status file word for word.
         snapshot["configs"].erase("BTC-USDT-SWAP");
         snapshot["skipped"] = Json::array({{{"instId", "BTC-USDT-SWAP"}, {"reason", "区间过窄"}}});
         s.serve(snapshot);
       },
       "区间过窄"},
      {"bad next update", config_,
       [](FeedServer& s) {
         Json snapshot = make_snapshot(kNow);
         snapshot["details"]["BTC-USDT-SWAP"]["parameterAnalysis"] = {{"bollinger", {{"nextUpdateAt", 5}}}};
         s.serve(snapshot);
       },
       "分析时间缺失"},
  };
  for (const auto& c : cases) {
    // Clearing runtime removes the hold and the cached answer of the previous row. Otherwise later
    // rows would not reach the feed.
    fs::remove_all(root() / "runtime");
    atomic_json(root() / "orvo.json", c.document);
    // The earlier success time must survive a failure, so that a reader of the status can still
    // tell how old the current parameters are.
    atomic_json(root() / "runtime/ai-status.json", {{"BTC-USDT-SWAP", {{"updated_at", kNow - 4000}}}});
    // The raw text is compared, not the parsed document, so even a rewrite with equal content but
    // different formatting would show.
    const std::string text = harbrook::testing::read_file(root() / "orvo.json");
    c.feed(server_);
    make()->sync(root());
    EXPECT_EQ(harbrook::testing::read_file(root() / "orvo.json"), text) << c.name;
    EXPECT_EQ(status(), Json::parse(R"({"BTC-USDT-SWAP":{"updated_at":)" + number_text(kNow - 4000) +
                                    R"(,"error":")" + c.error + R"(","retry_after":)" + number_text(kNow + 60) +
                                    "}}"))
        << c.name;
    EXPECT_EQ(backups(), 0u) << c.name;
  }
  EXPECT_TRUE(audits_.empty());

  // Held for 60 seconds: no request meanwhile, then due again.
  const int requests = server_.requests();
  // The last row left a retry time of kNow + 60 and the clock reaches kNow + 59. The source's
  // cache is older than 20 s by now, so an attempt would show up in the request count.
  clock_->advance(59);
  make()->sync(root());
  EXPECT_EQ(server_.requests(), requests);
}

TEST_F(SynchronizerTest, ContractEditedMeanwhileIsSkipped) {
  server_.serve(make_snapshot(kNow));
  Json edited = config_;
  edited["symbols"]["BTC-USDT-SWAP"]["sz"] = 5;
  // The console saves while the feed is being asked.
  server_.on_request([&] { atomic_json(root() / "orvo.json", edited); });
  make()->sync(root());
  // The edit changed sz, which the analysis does not own, yet the contract is skipped as a whole
  // and no backup or audit follows.
  EXPECT_EQ(document(), edited);
  EXPECT_FALSE(status().contains("BTC-USDT-SWAP"));  // still due
  EXPECT_EQ(backups(), 0u);
  EXPECT_TRUE(audits_.empty());
}

TEST_F(SynchronizerTest, KeepsTheNewestHundredBackups) {
  for (int i = 1; i <= 100; ++i) {
    char name[32];
    // Padding to 19 digits makes the order of names equal the order of numbers. The new backup is
    // the 101st, so number 1 has to go and number 2 stays.
    std::snprintf(name, sizeof name, "%019d.json", i);
    atomic_json(root() / "backups" / name, Json::object());
  }
  harbrook::testing::write_file(root() / "backups/notes.txt", "kept");
  server_.serve(make_snapshot(kNow));
  make()->sync(root());
  EXPECT_EQ(backups(), 100u);
  EXPECT_FALSE(fs::exists(root() / "backups/0000000000000000001.json"));
  EXPECT_TRUE(fs::exists(root() / "backups/0000000000000000002.json"));
  EXPECT_TRUE(fs::exists(root() / "backups/notes.txt"));
}

// The capability that counts is ai_analysis_v4. A worker listing just v3, or one without
// telemetry, must not be fed, and no status may be written for it either.
TEST_F(SynchronizerTest, OnlyWorkersWithTheCapabilityAreFed) {
  static const struct {
    const char* name;
    Json telemetry;
    bool fed;
  } cases[] = {
      {"older worker", {{"capabilities", {"ai_analysis_v3", "cooperative_stop_v1"}}}, false},
      {"no telemetry", nullptr, false},
      {"current worker", {{"capabilities", {"ai_analysis_v3", "ai_analysis_v4"}}}, true},
  };
  server_.serve(make_snapshot(kNow));
  for (const auto& c : cases) {
    fs::remove_all(root() / "runtime");
    atomic_json(root() / "orvo.json", config_);
    if (!c.telemetry.is_null()) atomic_json(root() / "runtime/telemetry.json", c.telemetry);
    // Holding this lock stands for a running worker. It is released at the end of each pass,
    // before the next one deletes the directory that contains it.
    LockScope worker(root() / "runtime/worker.lock");
    make()->sync(root());
    EXPECT_EQ(document() != config_, c.fed) << c.name;
    EXPECT_EQ(fs::exists(root() / "runtime/ai-status.json"), c.fed) << c.name;
  }
}

TEST_F(SynchronizerTest, BusyConfigLockFailsTheCall) {
  server_.serve(make_snapshot(kNow));
  // A busy configuration lock is thrown to the caller and not recorded as a contract failure, so
  // no status file appears and no hold begins.
  LockScope held(root() / "runtime/config.lock");
  EXPECT_THROW(make()->sync(root()), BusyError);
  EXPECT_EQ(document(), config_);
  EXPECT_FALSE(fs::exists(root() / "runtime/ai-status.json"));
}

// Linux lists each thread of the process under /proc/self/task and gives its name in comm. The
// kernel keeps at most 15 characters, so a caller has to pass the shortened name, such as
// ai-analysis-syn.
bool named_thread_exists(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

TEST_F(SynchronizerTest, BackgroundThreadSyncsUntilStopped) {
  server_.serve(make_snapshot(kNow));
  auto synchronizer = make(std::chrono::milliseconds(20));
  synchronizer->start();
  synchronizer->start();  // harmless while running
  // Waits up to 500 * 10 ms = 5 s for the first status file. The document is read straight
  // afterwards, so the test depends on the synchronizer writing the document before the status.
  for (int i = 0; i < 500 && !fs::exists(root() / "runtime/ai-status.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(document()["symbols"]["BTC-USDT-SWAP"]["ai_midpoint"], 100);
  EXPECT_TRUE(synchronizer->running());
  EXPECT_TRUE(named_thread_exists("ai-analysis-syn"));
  synchronizer->stop();
  EXPECT_FALSE(synchronizer->running());
}

}  // namespace
}  // namespace harbrook::analysis
