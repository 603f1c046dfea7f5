#include "core/log_files.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <regex>
#include <string>

#include "core/errors.h"
#include "testing/temp_dir.h"

namespace harbrook {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

class LogFilesTest : public ::testing::Test {
 protected:
  ~LogFilesTest() override { close_log_files(dir_.path()); }
  TempDir dir_;
};

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(LogFilesTest, LinesCarryTimeLevelAndCaller) {
  auto logger = file_logger("test.format", dir_ / "logs/format.log");
  ASSERT_TRUE(fs::exists(dir_ / "logs/format.log"));
  int line = __LINE__ + 1;
  log_info(*logger, "启动 BTC-USDT-SWAP {}");
  log_debug(*logger, "d");
  log_warning(*logger, "w");
  log_error(*logger, "e");
  log_critical(*logger, "c");
  std::string text = read_file(dir_ / "logs/format.log");
  std::regex first(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\]\[INFO\]\[log_files_test\.cpp:(\d+)\]: 启动 BTC-USDT-SWAP \{\}\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, first)) << text;
  EXPECT_EQ(match[1], std::to_string(line));
  for (const char* level : {"][DEBUG][", "][WARNING][", "][ERROR][", "][CRITICAL]["}) {
    EXPECT_EQ(count_of(text, level), 1u) << level << "\n" << text;
  }
}

TEST_F(LogFilesTest, SecondCallAddsNoOutput) {
  auto a = file_logger("test.twice", dir_ / "twice.log");
  auto b = file_logger("test.twice", dir_ / "sub/../twice.log");
  EXPECT_EQ(a, b);
  log_info(*a, "once");
  EXPECT_EQ(count_of(read_file(dir_ / "twice.log"), "once"), 1u);
}

TEST_F(LogFilesTest, ErrorDetailsFollowOnTheNextLine) {
  auto logger = file_logger("test.details", dir_ / "details.log");
  log_error_details(*logger, "BTC-USDT-SWAP 处理失败", ValidationError("数量格式无效"));
  std::string text = read_file(dir_ / "details.log");
  EXPECT_NE(text.find("][ERROR]["), std::string::npos);
  EXPECT_NE(text.find("]: BTC-USDT-SWAP 处理失败\nharbrook::ValidationError: 数量格式无效\n"), std::string::npos) << text;
}

TEST_F(LogFilesTest, RotatesBeforeReachingTheSizeAndKeepsFiveBackups) {
  fs::path path = dir_ / "trade.log";
  auto logger = file_logger("test.rotate", path, 400);
  auto record = [&](int i) { log_info(*logger, "record-" + std::to_string(i) + std::string(100, 'x')); };
  record(0);
  record(1);
  std::string before = read_file(path);
  ASSERT_EQ(count_of(before, "record-"), 2u);
  record(2);  // would reach 400 bytes: rotates first
  EXPECT_EQ(read_file(fs::path(path.string() + ".1")), before);
  EXPECT_EQ(count_of(read_file(path), "record-2"), 1u);
  EXPECT_EQ(count_of(read_file(path), "record-1"), 0u);

  for (int i = 3; i < 20; ++i) record(i);  // two records per file: many more rotations
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(fs::exists(path.string() + "." + std::to_string(i))) << i;
  EXPECT_FALSE(fs::exists(path.string() + ".6"));
  std::string oldest = read_file(path.string() + ".5");
  EXPECT_EQ(count_of(oldest, "record-8"), 1u) << oldest;
  EXPECT_EQ(count_of(oldest, "record-9"), 1u) << oldest;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_LT(fs::file_size(entry.path()), 400u) << entry.path();
  }
}

TEST_F(LogFilesTest, EngineWiringSharesTheMainFile) {
  EngineLogFiles logs = configure_engine_loggers(dir_.path());
  configure_engine_loggers(dir_.path());  // a reload adds nothing
  log_info(*logs.trade, "trade-line");
  log_warning(*logs.stop, "stop-line");
  log_warning(*logs.error, "not-an-error");
  log_error(*logs.error, "error-line");
  log_debug(*logs.main, "main-line");
  std::string main = read_file(dir_ / "logs/orvo.log");
  EXPECT_EQ(count_of(main, "trade-line"), 1u);
  EXPECT_EQ(count_of(main, "stop-line"), 1u);
  EXPECT_EQ(count_of(main, "main-line"), 1u);
  EXPECT_EQ(count_of(main, "error-line"), 0u);
  EXPECT_EQ(count_of(read_file(dir_ / "logs/trade.log"), "trade-line"), 1u);
  EXPECT_EQ(count_of(read_file(dir_ / "logs/trade.log"), "stop-line"), 0u);
  EXPECT_EQ(count_of(read_file(dir_ / "logs/stop.log"), "stop-line"), 1u);
  std::string errors = read_file(dir_ / "logs/error.log");
  EXPECT_EQ(count_of(errors, "error-line"), 1u);
  EXPECT_EQ(count_of(errors, "not-an-error"), 0u);
}

TEST_F(LogFilesTest, ClosingReleasesTheDirectory) {
  TempDir other;
  auto logger = file_logger("test.close", dir_ / "logs/a.log");
  file_logger("test.close", other / "b.log");
  close_log_files(dir_ / "logs");
  fs::remove_all(dir_ / "logs");
  log_info(*logger, "after-close");
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  EXPECT_EQ(count_of(read_file(other / "b.log"), "after-close"), 1u);
  close_log_files(other.path());
}

}  // namespace
}  // namespace harbrook
