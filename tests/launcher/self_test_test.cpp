// `Harbrook self-test` as the operator runs it: the built executable, a private
// temporary directory (TMPDIR) that must be left empty, and the machine's own
// exchange credentials and workers that must not matter.

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/file_lock.h"
#include "launcher/launcher_test_support.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* kReport =
    R"({"version": "2026.10.22.8", "dashboard_login": "passed", "assets": "passed", )"
    R"("credential_encryption": "passed", "ai_midpoint": "passed", "worker_dispatch": "passed", )"
    R"("no_credentials_guard": "passed", "engine_running": false, "test_data": "temporary"})"
    "\n";

class SelfTest : public ::testing::Test {
 protected:
  SelfTest() { fs::create_directories(tmp()); }

  // Runs `binary self-test` with TMPDIR pointing at this test's own scratch
  // directory and legacy exchange credentials in the calling environment.
  testing::ProcessResult self_test(const fs::path& binary, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{binary.string(), "self-test"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testing::ProcessOptions options;
    options.cwd = dir_.path();
    for (const char* name : {"HARBROOK_DATA_DIR", "ORVO_ACCOUNT_ROOT", "HARBROOK_APP_DATA_DIR", "WEB_HOST", "WEB_PORT",
                             "HARBROOK_OKX_BASE_URL"}) {
      options.env.emplace(name, std::nullopt);
    }
    options.env["TMPDIR"] = tmp().string();
    options.env["OKX_API_KEY"] = "shell-api-key";
    options.env["OKX_SECRET_KEY"] = "shell-secret-key";
    options.env["OKX_PASSPHRASE"] = "shell-passphrase";
    options.env["OKX_FLAG"] = "1";
    options.timeout = std::chrono::seconds(150);  // the worker child alone may take 90
    return testing::run_process(argv, options);
  }
  fs::path tmp() const { return dir_ / "tmp"; }

  TempDir dir_;
};

TEST_F(SelfTest, PassesDespiteShellCredentialsAndLeavesNothing) {
  auto r = self_test(testing::harbrook_binary());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kReport);
  EXPECT_TRUE(entries(tmp()).empty());
}

TEST_F(SelfTest, LeavesAWorkerOfAnotherDataDirectoryAlone) {
  // A worker runs in the real data directory: it holds that root's worker lock.
  const fs::path data = dir_ / "data";
  FileLock worker_lock(data / "runtime" / "worker.lock");
  fs::create_directories(data / "runtime");
  worker_lock.acquire();
  write_file(data / "orvo.json", "{}");
  const auto before = entries(data);

  auto r = self_test(testing::harbrook_binary(), {"--data-dir", data.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kReport);
  EXPECT_TRUE(entries(tmp()).empty());
  EXPECT_EQ(entries(data), before);
  EXPECT_EQ(entries(data / "runtime"), std::vector<std::string>{"worker.lock"});
  EXPECT_TRUE(worker_lock.held());
  FileLock other(data / "runtime" / "worker.lock");
  EXPECT_THROW(other.acquire(), BusyError);
}

TEST_F(SelfTest, MissingScriptFailsTheAssetsCheck) {
  // An installed copy whose static/ lost app.js.
  const fs::path install = dir_ / "install";
  fs::create_directories(install);
  fs::copy_file(testing::harbrook_binary(), install / "Harbrook");
  fs::copy(testing::harbrook_binary().parent_path() / "static", install / "static", fs::copy_options::recursive);
  ASSERT_TRUE(fs::remove(install / "static" / "app.js"));

  auto r = self_test(install / "Harbrook");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("assets"), std::string::npos) << r.err;
  EXPECT_TRUE(entries(tmp()).empty());
}

}  // namespace
}  // namespace harbrook::launcher
