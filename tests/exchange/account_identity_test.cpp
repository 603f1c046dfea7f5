#include "exchange/account_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/documents.h"
#include "core/errors.h"
#include "core/file_lock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace harbrook {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSub = "0123456789abcdef0123456789abcdef";
constexpr const char* kUid = "500000000000001";
constexpr const char* kSameAccount = "同一 OKX 账户已有运行中的引擎；不同 API Key 也不能重复启动，请使用独立子账户";

// A worker of an account root, stood in for by another process that holds the
// root's worker.lock exactly as a worker does.
class WorkerLockHolder {
 public:
  explicit WorkerLockHolder(const fs::path& root) : root_(root) {
    fs::create_directories(root / "runtime");
    // One process holds the lock for its whole life, like a worker: the shell
    // locks its own descriptor and then becomes `sleep`, keeping it.
    child_ = std::make_unique<testing::Child>(std::vector<std::string>{
        "/bin/sh", "-c", "exec 9>>\"$0\" && /usr/bin/flock -n 9 && exec /bin/sleep 60",
        (root / "runtime" / "worker.lock").string()});
    for (int i = 0; i < 200 && !worker_running(root_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop() { child_.reset(); }

 private:
  fs::path root_;
  std::unique_ptr<testing::Child> child_;
};

class AccountIdentityTest : public ::testing::Test {
 protected:
  AccountIdentityTest() { fs::create_directories(sub_root()); }
  fs::path data() const { return dir_.path(); }
  fs::path sub_root() const { return dir_ / "accounts" / kSub; }
  Json registry() const { return read_json(dir_ / "runtime" / "account-identities.json"); }
  std::string refusal(const std::string& account, const char* mode, const Json& uid) {
    try {
      bind_identity(data(), account, mode, uid);
    } catch (const ConflictError& error) {
      return error.what();
    }
    return "<bound>";
  }

  TempDir dir_;
};

TEST_F(AccountIdentityTest, FingerprintIsModeAndUid) {
  EXPECT_EQ(identity_fingerprint("live", kUid), "3cc0057267b1ad2c530d0ae0fca833d86937cea464580073796ecd1d42f5304d");
  EXPECT_NE(identity_fingerprint("demo", kUid), identity_fingerprint("live", kUid));
}

TEST_F(AccountIdentityTest, RefusesMissingUid) {
  for (const Json& uid : {Json(nullptr), Json(""), Json(500000000000001LL), Json::object()}) {
    EXPECT_EQ(refusal("default", "live", uid), "交易所未返回账户身份，无法确认账户隔离") << uid.dump();
  }
  EXPECT_FALSE(fs::exists(dir_ / "runtime" / "account-identities.json"));
}

TEST_F(AccountIdentityTest, SameExchangeAccountOnlyOnceWhileItsWorkerRuns) {
  WorkerLockHolder default_worker(data());
  ASSERT_TRUE(worker_running(data()));
  EXPECT_EQ(refusal("default", "live", kUid), "<bound>");
  EXPECT_EQ(refusal("default", "live", kUid), "<bound>");  // a restart skips its own entry
  const Json bound = registry();

  EXPECT_EQ(refusal(kSub, "live", kUid), kSameAccount);
  EXPECT_EQ(registry(), bound);  // a refusal writes nothing

  // Other modes and other exchange accounts never conflict.
  EXPECT_EQ(refusal(kSub, "demo", kUid), "<bound>");
  EXPECT_EQ(refusal(kSub, "live", "500000000000002"), "<bound>");
  EXPECT_EQ(registry()["default"], bound["default"]);

  default_worker.stop();
  ASSERT_FALSE(worker_running(data()));
  EXPECT_EQ(refusal(kSub, "live", kUid), "<bound>");
  EXPECT_EQ(registry(), (Json{{"default", identity_fingerprint("live", kUid)},
                              {kSub, identity_fingerprint("live", kUid)}}));

  // Now the sub-account's worker runs: the default account is refused in turn.
  WorkerLockHolder sub_worker(sub_root());
  EXPECT_EQ(refusal("default", "live", kUid), kSameAccount);
}

TEST_F(AccountIdentityTest, UnregisteredDefaultWorkerBlocksOtherAccounts) {
  WorkerLockHolder default_worker(data());
  EXPECT_EQ(refusal(kSub, "live", "500000000000009"), "主账户旧版引擎尚未登记账户身份，请先完成迁移检查");
  EXPECT_FALSE(fs::exists(dir_ / "runtime" / "account-identities.json"));

  // Once the default worker has registered, the comparison decides.
  EXPECT_EQ(refusal("default", "live", kUid), "<bound>");
  EXPECT_EQ(refusal(kSub, "live", "500000000000009"), "<bound>");
  EXPECT_EQ(refusal(kSub, "live", kUid), kSameAccount);
}

TEST_F(AccountIdentityTest, StaleAndForeignEntriesAreHarmless) {
  const std::string gone = "fedcba9876543210fedcba9876543210";
  const std::string fingerprint = identity_fingerprint("live", kUid);
  atomic_json(dir_ / "runtime" / "account-identities.json",
              Json{{gone, fingerprint}, {"../../elsewhere", fingerprint}});
  EXPECT_EQ(refusal("default", "live", kUid), "<bound>");
  EXPECT_FALSE(fs::exists(dir_ / "accounts" / gone));  // not recreated by the liveness test
  EXPECT_EQ(registry()[gone], fingerprint);              // never removed
}

TEST_F(AccountIdentityTest, NeverWaitsForTheRegistryLock) {
  FileLock lock(dir_ / "runtime" / "account-identities.lock");
  lock.acquire();
  EXPECT_THROW(bind_identity(data(), "default", "live", kUid), BusyError);
  lock.release();
  write_file(dir_ / "runtime" / "account-identities.json", "{");
  EXPECT_EQ(refusal("default", "live", kUid), "账户身份登记文件无法读取，无法确认账户隔离");
}

TEST(InstallationDataDirTest, ComesFromTheLauncher) {
  TempDir dir;
  const char* old = std::getenv("HARBROOK_APP_DATA_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("HARBROOK_APP_DATA_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(installation_data_dir(), dir.path());
  if (saved) setenv("HARBROOK_APP_DATA_DIR", saved->c_str(), 1);
  else unsetenv("HARBROOK_APP_DATA_DIR");
}

}  // namespace
}  // namespace harbrook
