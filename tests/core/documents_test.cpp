#include "core/documents.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/file_lock.h"
#include "testing/temp_dir.h"

namespace harbrook {
namespace {

using testing::TempDir;

size_t count_temporaries(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") ++n;
  }
  return n;
}

TEST(ReadJsonTest, MissingFileGivesIndependentCopyOfDefault) {
  TempDir dir;
  Json fallback = Json::array();
  Json first = read_json(dir / "none.json", fallback);
  first.push_back(1);
  EXPECT_EQ(read_json(dir / "none.json", fallback), Json::array());
  EXPECT_TRUE(read_json(dir / "none.json").is_null());
}

TEST(ReadJsonTest, MalformedFileRaises) {
  TempDir dir;
  testing::write_file(dir / "bad.json", "{");
  EXPECT_THROW(read_json(dir / "bad.json", Json::object()), JsonError);
}

TEST(AtomicJsonTest, WritesDocumentFormWithPrivateMode) {
  TempDir dir;
  auto path = dir / "sub" / "doc.json";
  atomic_json(path, parse_json(R"({"a":[1,2.5],"b":"é"})"));
  EXPECT_EQ(testing::read_file(path), "{\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"b\": \"é\"\n}");
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(read_json(path)["b"], "é");
}

TEST(AtomicJsonTest, NonFiniteValueLeavesOldFileAndNoTemporary) {
  TempDir dir;
  auto path = dir / "doc.json";
  atomic_json(path, Json{{"v", 1}});
  std::string before = testing::read_file(path);
  EXPECT_THROW(atomic_json(path, parse_json("{\"v\": NaN}")), JsonError);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(count_temporaries(dir.path()), 0u);
}

TEST(AtomicJsonTest, FailedRenameLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "occupied";
  std::filesystem::create_directories(target / "child");  // rename over a non-empty directory fails
  EXPECT_THROW(atomic_json(target, Json::object()), std::system_error);
  EXPECT_EQ(count_temporaries(dir.path()), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(SignatureTest, HashesCanonicalText) {
  Json doc = parse_json(R"({"b":1,"a":"é"})");
  EXPECT_EQ(signature(doc), sha256_hex("{\"a\":\"é\",\"b\":1}"));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(signature(parse_json("1")), signature(parse_json("1.0")));
  EXPECT_EQ(signature(parse_json(R"({"x":[1,{"q":2,"p":3}]})")), signature(parse_json(R"({"x":[1,{"p":3,"q":2}]})")));
}

TEST(FileLockTest, SecondAcquireFailsAtOnceEvenInOneProcess) {
  TempDir dir;
  FileLock first(dir / "runtime" / "x.lock");
  first.acquire();
  FileLock second(dir / "runtime" / "x.lock");
  try {
    second.acquire();
    FAIL() << "second acquire succeeded";
  } catch (const BusyError& e) {
    EXPECT_STREQ(e.what(), "进程或配置文件正在使用中，请稍后重试");
  }
  first.release();
  first.release();  // harmless
  second.acquire();
  EXPECT_TRUE(second.held());
  EXPECT_EQ(testing::read_file(dir / "runtime" / "x.lock"), "0");
}

TEST(FileLockTest, WorkerRunningFollowsTheHolderAcrossProcesses) {
  TempDir dir;
  EXPECT_FALSE(worker_running(dir.path()));
  EXPECT_EQ(testing::read_file(dir / "runtime" / "worker.lock"), "0");

  // A child process opens and locks the file itself, so no other process shares
  // the lock's open file, and says so through a pipe.
  const std::string lock_path = (dir / "runtime" / "worker.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    const char held = 'h';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  const ssize_t got = ::read(ready[0], &held, 1);  // end of file if the child failed
  ::close(ready[0]);
  const bool seen = got == 1 && worker_running(dir.path());
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_EQ(got, 1) << "the child could not take the lock";
  EXPECT_TRUE(seen);
  EXPECT_FALSE(worker_running(dir.path()));
}

}  // namespace
}  // namespace harbrook
