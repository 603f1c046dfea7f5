/*
 * Exercises Source against a real loopback server and a clock the test moves, with its cache kept
 * in a temporary directory. A call to get() answers from runtime/ai-source.json while that is
 * fresh, and otherwise asks the feed and records either the data or a time before which it must
 * not ask again. The tests observe this through the request count and the cache file. Time passes
 * by advancing the fake clock, except in the slow case, which really waits for a read to time out.
 */
#include "analysis/source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "analysis/feed_fixture.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "testing/temp_dir.h"

namespace harbrook::analysis {
namespace {

using testing::FakeClock;
using testing::FeedServer;
using testing::kNow;
using testing::make_snapshot;

class SourceTest : public ::testing::Test {
 protected:
  SourceTest() : clock_(std::make_shared<FakeClock>(kNow)) {}

  // Sources built from these options share one clock object, so advancing clock_ also affects a
  // source that already exists.
  SourceOptions options() {
    SourceOptions o;
    o.origin = server_.origin();
    o.clock = clock_;
    // Generous enough that a busy machine (parallel tests, sanitizer builds)
    // never stalls a read this long; the slow-answer case waits twice as long.
    o.limits.read = std::chrono::milliseconds(1500);
    o.limits.total = std::chrono::milliseconds(6000);
    return o;
  }
  Json cache() { return read_json(dir_ / "runtime/ai-source.json", Json::object()); }

  // The message get() fails with, or "" when it answers.
  std::string failure(const Source& source) {
    // SourceError is caught here as well, because the tests below expect the feed failure text
    // from this helper.
    try {
      source.get();
    } catch (const ValidationError& e) {
      return e.what();
    }
    return "";
  }

  harbrook::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  FeedServer server_;
};

TEST_F(SourceTest, TwoCallsWithinTwentySecondsMakeOneRequest) {
  server_.serve(make_snapshot(kNow));
  // Proxy variables from the environment are never used.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  Source source(dir_.path(), options());
  EXPECT_EQ(source.get(), make_snapshot(kNow));
  unsetenv("http_proxy");
  EXPECT_EQ(server_.last_target(), "/api/trading-config?details=1");
  EXPECT_EQ(cache()["fetched_at"], kNow);
  EXPECT_EQ(cache()["data"], make_snapshot(kNow));
  EXPECT_EQ(harbrook::testing::file_mode(dir_ / "runtime/ai-source.json"), 0600u);

  // At 19.5 s the cache still answers. One more second makes it 20.5 s old, past the twenty-second
  // limit, and the next call goes to the server.
  clock_->advance(19.5);
  EXPECT_EQ(source.get(), make_snapshot(kNow));
  EXPECT_EQ(server_.requests(), 1);

  clock_->advance(1);
  source.get();
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(SourceTest, CacheIsSharedBetweenSources) {
  server_.serve(make_snapshot(kNow));
  // Each source is a temporary that is gone after its call, so the second can learn of the first
  // fetch only from the file in the shared directory.
  Source(dir_.path(), options()).get();
  Source(dir_.path(), options()).get();
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(SourceTest, WallClockStepDoesNotKeepCacheFresh) {
  server_.serve(make_snapshot(kNow));
  Source source(dir_.path(), options());
  source.get();
  // The wall clock is set back a minute while 25 real seconds pass: the cache
  // is 25 s old, however young the wall clock makes it look.
  clock_->advance(25);
  // The wall clock now reads kNow - 35 while the monotonic one went from 1000 to 1025. The served
  // snapshot appears generated 25 s ahead, which validation still tolerates, so the second fetch
  // succeeds.
  clock_->step_wall(-60);
  source.get();
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(SourceTest, FailingFeedBlocksFetchingForFifteenSeconds) {
  server_.serve(make_snapshot(kNow));
  Source source(dir_.path(), options());
  source.get();
  // At 21 s the cached copy is too old to answer, which forces a request that meets the 503.
  clock_->advance(21);
  server_.serve_text("down", 503);
  EXPECT_EQ(failure(source), kUnavailableMessage);
  EXPECT_FALSE(cache().contains("data"));
  EXPECT_EQ(cache()["retry_after"], kNow + 21 + 15);

  // The hold ends at kNow + 36. This step reaches 35.9 and is refused without a request, and the
  // next 0.2 s reaches 36.1 and is let through.
  clock_->advance(14.9);
  EXPECT_EQ(failure(source), kBackoffMessage);
  EXPECT_EQ(server_.requests(), 2);

  clock_->advance(0.2);
  server_.serve(make_snapshot(kNow + 36));
  EXPECT_EQ(failure(source), "");
  EXPECT_EQ(server_.requests(), 3);
}

TEST_F(SourceTest, EveryFetchFailureGivesTheGenericMessage) {
  Json stale = make_snapshot(kNow - 400);
  std::string big = write_json(make_snapshot(kNow));
  // The padding adds 3 * 1024 * 1024 = 3145728 bytes to a snapshot that is current at kNow, so its
  // size is the reason for refusal and not its age.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"");
  const struct {
    const char* name;
    std::function<void(FeedServer&)> setup;
    const char* cause;  // part of SourceError::cause()
  } cases[] = {
      {"server error", [](FeedServer& s) { s.serve_text("{}", 500); }, "分析服务响应无效"},
      {"redirect not followed", [](FeedServer& s) { s.serve_text("", 302); }, "分析服务响应无效"},
      {"not JSON", [](FeedServer& s) { s.serve_text("<html>"); }, ""},
      {"stale", [&](FeedServer& s) { s.serve(stale); }, "分析行情已过期或时间无效"},
      {"3 MB answer", [&](FeedServer& s) { s.serve_text(big); }, "分析响应过大"},
      {"endless body", [](FeedServer& s) { s.serve_endless(); }, "分析响应过大"},
      {"slow answer", [](FeedServer& s) { s.serve_slow(std::chrono::milliseconds(3000)); }, "timed out"},
  };
  for (const auto& c : cases) {
    // A new directory for each row is needed because the clock stands still. With a shared one,
    // the hold written by the first failure would block the later rows before they reached the
    // server.
    harbrook::testing::TempDir dir;
    c.setup(server_);
    Source source(dir.path(), options());
    try {
      source.get();
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const SourceError& e) {
      // The caller sees one generic message, and the specific reason is kept apart in cause(),
      // where it can still be checked.
      EXPECT_EQ(std::string(e.what()), kUnavailableMessage) << c.name;
      EXPECT_NE(e.cause().find(c.cause), std::string::npos) << c.name << ": " << e.cause();
    }
    const Json written = read_json(dir / "runtime/ai-source.json", Json::object());
    EXPECT_EQ(written["retry_after"], kNow + 15) << c.name;
    EXPECT_FALSE(written.contains("data")) << c.name;
  }
}

TEST_F(SourceTest, UnreachableFeedAndBadOriginFail) {
  // The origins are one on port 1, one with an https scheme and one with a path. A refused origin
  // has to record the same 15 s hold as a failed connection.
  for (const char* origin : {"http://127.0.0.1:1", "https://127.0.0.1:8000", "http://127.0.0.1:8000/other"}) {
    harbrook::testing::TempDir dir;
    SourceOptions o = options();
    o.origin = origin;
    Source source(dir.path(), o);
    EXPECT_THROW(source.get(), SourceError) << origin;
    EXPECT_EQ(read_json(dir / "runtime/ai-source.json")["retry_after"], kNow + 15) << origin;
  }
}

TEST_F(SourceTest, OriginComesFromTheEnvironment) {
  // The variable is read when a source is built without options, so each expectation constructs a
  // new one after the environment has changed.
  setenv("HARBROOK_ANALYSIS_URL", server_.origin().c_str(), 1);
  EXPECT_EQ(Source(dir_.path()).origin(), server_.origin());
  unsetenv("HARBROOK_ANALYSIS_URL");
  EXPECT_EQ(Source(dir_.path()).origin(), "http://127.0.0.1:8000");
}

TEST_F(SourceTest, ExpiredOrDamagedCacheIsFetchedAnew) {
  server_.serve(make_snapshot(kNow));
  Source source(dir_.path(), options());
  // A fresh-looking cache whose snapshot no longer validates.
  atomic_json(dir_ / "runtime/ai-source.json",
              {{"fetched_at", kNow}, {"fetched_monotonic", clock_->monotonic()}, {"data", make_snapshot(kNow - 400)}});
  // The planted snapshot expired at kNow - 400 + 290 = kNow - 110. Its fetch times look new, so
  // the cached data itself has to be validated again before use.
  EXPECT_EQ(source.get(), make_snapshot(kNow));
  harbrook::testing::write_file(dir_ / "runtime/ai-source.json", "{");
  clock_->advance(20);
  EXPECT_EQ(failure(source), "");
  EXPECT_EQ(server_.requests(), 2);
}

TEST_F(SourceTest, BusyLockFailsAtOnce) {
  server_.serve(make_snapshot(kNow));
  Source source(dir_.path(), options());
  // The test holds the lock that get() needs. Zero requests shows that the lock is taken before
  // the feed is asked, and the call throws instead of waiting.
  LockScope held(dir_ / "runtime/ai-source.lock");
  EXPECT_THROW(source.get(), BusyError);
  EXPECT_EQ(server_.requests(), 0);
}

}  // namespace
}  // namespace harbrook::analysis
