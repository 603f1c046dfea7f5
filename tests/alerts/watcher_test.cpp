// The watcher over real account-root files: telemetry documents, the worker
// lock, the stop and trade logs, and its own state across a restart.

#include "alerts/watcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "alerts/log_tail.h"
#include "core/documents.h"
#include "core/file_lock.h"
#include "testing/temp_dir.h"

namespace harbrook::alerts {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void append(const fs::path& file, const std::string& message) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << "[2026-12-16 10:00:00,000][WARNING][risk_controls.cpp:223]: " << message << "\n";
}

void publish(const fs::path& root, const std::string& engine, const std::string& phase, double heartbeat,
             const Json& symbols = Json::object(), const std::string& error = "") {
  fs::create_directories(root / "runtime");
  atomic_json(root / "runtime" / "telemetry.json",
              Json{{"mode", "demo"}, {"engine_id", engine}, {"phase", phase}, {"symbols", symbols},
                   {"error", error}, {"heartbeat", heartbeat}});
}

std::vector<std::string> kinds(const std::vector<AlertEvent>& events) {
  std::vector<std::string> out;
  for (const AlertEvent& event : events) out.push_back(kind_token(event.kind));
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Watcher> make_watcher() {
    WatcherOptions options;
    options.accounts = [this] { return std::vector<WatchedAccount>{{"default", "主账户", dir_.path()}}; };
    options.now = [this] { return now_; };
    return std::make_unique<Watcher>(dir_.path(), options, [this](AlertEvent event) { sunk_.push_back(event); });
  }

  TempDir dir_;
  double now_ = 1000;
  std::vector<AlertEvent> sunk_;
};

TEST_F(WatcherTest, FollowsFilesAndARestartRepeatsNothing) {
  const fs::path root = dir_.path();
  append(root / "logs" / "stop.log", "BTC-USDT-SWAP 触发 zsd 止损价 1，市价平掉多单 @ 1 数量 1");  // before watching
  publish(root, "e1", "running", now_);
  FileLock worker(root / "runtime" / "worker.lock");
  worker.acquire();

  auto watcher = make_watcher();
  EXPECT_TRUE(watcher->poll().empty()) << "the first pass is a baseline";

  now_ = 1010;
  publish(root, "e1", "running", now_, Json{{"BTC-USDT-SWAP", {{"error", "BTC-USDT-SWAP 读取持仓失败"}}}});
  append(root / "logs" / "stop.log", "BTC-USDT-SWAP 触发 zsd 止损价 2，市价平掉多单 @ 2 数量 1");
  EXPECT_EQ(kinds(watcher->poll()), (std::vector<std::string>{"contract_blocked", "stop_loss"}));
  EXPECT_EQ(sunk_.size(), 2u);

  // The console restarts: a new watcher over the same data directory.
  watcher = make_watcher();
  now_ = 1020;
  EXPECT_TRUE(watcher->poll().empty());

  // The worker is killed: the lock is free, the telemetry still says running.
  worker.release();
  now_ = 1030;
  EXPECT_EQ(kinds(watcher->poll()), std::vector<std::string>{"worker_lost"});
  watcher = make_watcher();
  EXPECT_TRUE(watcher->poll().empty());
}

TEST_F(WatcherTest, HeartbeatIsOnlyJudgedWhileTheLockIsHeld) {
  const fs::path root = dir_.path();
  publish(root, "e1", "running", 1000);
  FileLock worker(root / "runtime" / "worker.lock");
  worker.acquire();
  auto watcher = make_watcher();
  watcher->poll();
  now_ = 1061;
  EXPECT_EQ(kinds(watcher->poll()), std::vector<std::string>{"heartbeat_stale"});
}

TEST(LogTail, FollowsRotationAndKeepsPartialLines) {
  TempDir dir;
  const fs::path file = dir / "stop.log";
  Json cursor;
  append(file, "old line");
  EXPECT_TRUE(read_new_lines(file, cursor).empty()) << "first sight starts at the end";

  append(file, "one");
  {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << "[2026-12-16 10:00:00,000][INFO][x.cpp:1]: half";  // no newline yet
  }
  EXPECT_EQ(read_new_lines(file, cursor), std::vector<std::string>{"one"});
  {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << " done\n";
  }
  append(file, "before rotation");
  // Rotation: the file becomes stop.log.1 and a new stop.log begins.
  fs::rename(file, dir / "stop.log.1");
  append(file, "after rotation");
  EXPECT_EQ(read_new_lines(file, cursor), (std::vector<std::string>{"half done", "before rotation", "after rotation"}));
  EXPECT_TRUE(read_new_lines(file, cursor).empty());
}

}  // namespace
}  // namespace harbrook::alerts
