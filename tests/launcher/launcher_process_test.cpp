// The launcher as the operator meets it: the built executable run as a child
// process, its exit statuses, messages and the files it leaves behind.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "console/app.h"
#include "console/http/in_process_client.h"
#include "console/http/second_factor.h"
#include "console/store/sqlite_db.h"
#include "core/json.h"
#include "core/password_hash.h"
#include "launcher/launcher_test_support.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kUsagePrefix = "usage: Harbrook ";
constexpr const char* kGoodAnswers = "admin\nsecret-pass\nsecret-pass\n";

class LauncherTest : public ::testing::Test {
 protected:
  testing::ProcessResult run(const std::vector<std::string>& args, testing::ProcessOptions options = {}) {
    return run_harbrook(args, dir_.path(), std::move(options));
  }
  testing::ProcessResult run_with_input(const std::vector<std::string>& args, const std::string& input) {
    testing::ProcessOptions options;
    options.input = input;
    return run(args, options);
  }
  // Enough for the start-up checks to count the directory as initialised.
  void fake_initialised(const fs::path& data) {
    write_file(data / "runtime" / "control.sqlite3", "");
    write_file(data / "orvo.json", "{}");
  }
  fs::path data() const { return dir_ / "data"; }

  TempDir dir_;
};

TEST_F(LauncherTest, VersionPrintsReleaseIdAndCreatesNothing) {
  auto r = run({"version", "--data-dir", data().string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2026.10.22.8\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(LauncherTest, HelpShowsTheFiveVisibleItems) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = run({"serve", flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out.rfind(kUsagePrefix, 0), 0u) << r.out;
    for (const char* item : {"serve", "operations", "setup", "self-test", "demo", "version", "--data-dir", "--host",
                             "--port", "--no-browser", "--simulator"}) {
      EXPECT_NE(r.out.find(item), std::string::npos) << flag << " " << item;
    }
    EXPECT_EQ(r.out.find("--worker"), std::string::npos) << flag;
    EXPECT_EQ(r.out.find("--mode"), std::string::npos) << flag;
  }
}

TEST_F(LauncherTest, CommandLineErrorsPrintUsageAndExitTwo) {
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"start"}, "argument command: invalid choice: 'start'"},
      {{"serve", "--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"serve", "--port=8o80"}, "argument --port: invalid int value: '8o80'"},
      {{"--worker", "--mode", "paper"}, "argument --mode: invalid choice: 'paper'"},
      {{"serve", "--verbose"}, "unrecognized arguments: --verbose"},
      {{"serve", "--port"}, "argument --port: expected one argument"},
      {{"serve", "version"}, "unrecognized arguments: version"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err.rfind(kUsagePrefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(std::string("\nHarbrook: error: ") + c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(LauncherTest, WorkerModeRequiresAccountRoot) {
  for (std::optional<std::string> root : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ProcessOptions options;
    options.env["ORVO_ACCOUNT_ROOT"] = root;
    auto r = run({"--worker", "--mode", "live", "--data-dir", data().string()}, options);
    EXPECT_EQ(r.status, 2) << root.has_value();
    EXPECT_EQ(r.err.rfind(kUsagePrefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nHarbrook: error: Worker must be started from the authenticated dashboard.\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(LauncherTest, WorkerModeSkipsTheDataDirectorySteps) {
  fs::create_directory(dir_ / "account");
  testing::ProcessOptions options;
  options.env["ORVO_ACCOUNT_ROOT"] = (dir_ / "account").string();
  options.cwd = dir_ / "account";
  auto r = run({"--worker", "--data-dir", data().string()}, options);
  EXPECT_EQ(r.err.find("Worker must be started"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("first-time setup"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(data()));
}

// A relative HARBROOK_DATA_DIR through a symbolic link: the setup works on, and
// prints, the absolute directory with the link resolved.
TEST_F(LauncherTest, SetupFromPipeCreatesPrivateDirectoryAndAdministrator) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  testing::ProcessOptions options;
  options.env["HARBROOK_DATA_DIR"] = "link/nested/data";
  options.input = "  alice  \nsecret-pass\nsecret-pass\n";
  auto r = run({"setup"}, options);

  const fs::path data = dir_ / "real" / "nested" / "data";
  const std::string exe = fs::canonical(testing::harbrook_binary()).string();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Harbrook first-time setup. This does not start trading.\n"
            "Administrator username [admin]: Set password (8-128 characters): Repeat password: "
            "Setup complete. Data directory: " + data.string() + "\n"
            "Start: " + exe + " serve --data-dir " + data.string() + "\n");

  EXPECT_EQ(entries(data), (std::vector<std::string>{".account.json", ".env", "orvo.json", "runtime"}));
  EXPECT_EQ(entries(data / "runtime"), std::vector<std::string>{"control.sqlite3"});
  EXPECT_EQ(read_file(data / "orvo.json"), "{\"symbol_delay\":0.5,\"symbols\":{}}\n");
  EXPECT_EQ(read_file(data / ".account.json"), "{\"id\":\"default\"}\n");
  EXPECT_EQ(read_file(data / ".env"), "WEB_HOST=127.0.0.1\nWEB_PORT=9002\nCOOKIE_SECURE=false\n");
  for (const char* file : {"orvo.json", ".account.json", ".env", "runtime/control.sqlite3"}) {
    EXPECT_EQ(file_mode(data / file), 0600u) << file;
  }
  for (const fs::path& d : {dir_ / "real" / "nested", data, data / "runtime"}) {
    EXPECT_EQ(file_mode(d), 0700u) << d;
  }

  auto users = read_users(data);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].first, "alice");
  EXPECT_TRUE(verify_password_hash(users[0].second, "secret-pass"));
  EXPECT_FALSE(verify_password_hash(users[0].second, "secret-pasS"));
}

TEST_F(LauncherTest, SetupLeavesAnExistingDatabaseAlone) {
  write_file(data() / "runtime" / "control.sqlite3", "precious");
  write_file(dir_ / "other" / "keep", "");
  // Also when started without a command: orvo.json is missing, so the
  // directory is not initialised and the setup runs — and refuses.
  for (const auto& args : {std::vector<std::string>{"setup", "--data-dir", data().string()},
                           std::vector<std::string>{"--data-dir", data().string()}}) {
    testing::ProcessOptions options;
    options.input = kGoodAnswers;
    options.env["HARBROOK_DATA_DIR"] = (dir_ / "other").string();  // --data-dir wins
    auto r = run(args, options);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Data directory already contains a database; existing data was not changed.\n");
    EXPECT_EQ(entries(data()), std::vector<std::string>{"runtime"});
    EXPECT_EQ(read_file(data() / "runtime" / "control.sqlite3"), "precious");
  }
  EXPECT_EQ(entries(dir_ / "other"), std::vector<std::string>{"keep"});
}

TEST_F(LauncherTest, SetupStopsAtStrayConfiguration) {
  for (const char* name : {"orvo.json", ".account.json", ".env"}) {
    TempDir dir;
    const fs::path data = dir / "data";
    write_file(data / name, "stray");
    auto r = run_with_input({"setup", "--data-dir", data.string()}, kGoodAnswers);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "Data directory already contains configuration; select an empty directory.\n") << name;
    EXPECT_EQ(entries(data), std::vector<std::string>{name});
    EXPECT_EQ(read_file(data / name), "stray");
  }
}

TEST_F(LauncherTest, SetupRefusesBadAnswersWithoutCreatingAnything) {
  static const struct {
    std::string input;
    const char* message;
  } cases[] = {
      // Mismatch comes first, even when both are too short.
      {"admin\nshort\nshorter\n", "Passwords do not match; no account created."},
      {"admin\nshort12\nshort12\n", "Password must contain 8 to 128 characters."},
      {std::string(65, 'n') + "\nsecret-pass\nsecret-pass\n", "Username must contain 1 to 64 characters."},
      {"admin\nsecret-pass\n", "No input; no account created."},
      {"", "No input; no account created."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir / "data";
    auto r = run_with_input({"setup", "--data-dir", data.string()}, c.input);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, std::string(c.message) + "\n");
    EXPECT_NE(r.out.find("This does not start trading."), std::string::npos) << c.message;
    // What is left is the empty data directory, so the setup can run again.
    EXPECT_TRUE(fs::is_directory(data)) << c.message;
    EXPECT_TRUE(entries(data).empty()) << c.message;
  }
}

TEST_F(LauncherTest, ConsolesRequireAnInitialisedDirectory) {
  write_file(data() / "runtime" / "control.sqlite3", "");  // a database but no orvo.json
  for (const char* command : {"serve", "operations"}) {
    auto r = run({command, "--data-dir", data().string()});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "Run Harbrook setup first (or specify --data-dir).\n") << command;
    EXPECT_EQ(entries(data()), std::vector<std::string>{"runtime"});
  }
}

TEST_F(LauncherTest, PortOutsideRangeIsACommandLineError) {
  fake_initialised(data());
  static const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"serve", "--port", "0"}},
      {{"operations", "--port", "65536"}},
      {{"--port", "-1"}},
      {{"serve", "--port=99999999999999999999999"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data-dir", data().string()});
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_NE(r.err.find("\nHarbrook: error: Port must be between 1 and 65535.\n"), std::string::npos) << r.err;
  }
}

// Without a command an uninitialised directory is set up in the same process,
// which then goes on to the console (here stopped by the port check); the next
// start goes straight to the console.
TEST_F(LauncherTest, StartWithoutCommandSetsUpFirst) {
  auto first = run_with_input({"--data-dir", data().string(), "--port", "0"}, kGoodAnswers);
  EXPECT_NE(first.out.find("Setup complete. Data directory: " + data().string() + "\n"), std::string::npos)
      << first.out;
  EXPECT_EQ(first.status, 2) << first.err;
  EXPECT_NE(first.err.find("Harbrook: error: Port must be between 1 and 65535."), std::string::npos) << first.err;
  EXPECT_EQ(read_users(data()).size(), 1u);

  auto second = run({"--data-dir", data().string(), "--port", "0"});
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.out, "");
}

// A port another program listens on, with SO_REUSEPORT as a second console of
// an HTTP library that sets it would: the console must not share it.
TEST_F(LauncherTest, ConsoleOnABusyPortDoesNotStart) {
  ASSERT_EQ(run_with_input({"setup", "--data-dir", data().string()}, kGoodAnswers).status, 0);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  for (const char* command : {"serve", "operations"}) {
    auto r = run({command, "--data-dir", data().string(), "--host", "127.0.0.1", "--port", port});
    EXPECT_EQ(r.status, 1) << command << r.out;
    EXPECT_EQ(r.out, "") << command;  // no banner for a console that does not listen
    EXPECT_EQ(r.err, "端口 " + port + " 已被其他程序占用，控制台未启动（127.0.0.1:" + port +
                         "）。请先关闭占用该端口的程序，或用 --port 指定其他端口。\n")
        << command;
  }
  ::close(holder);
}

// The administrator enrols in the console; reset-2fa on the machine removes it
// and says so, and the removal is in the audit trail.
TEST_F(LauncherTest, ResetSecondFactorRemovesItAndAudits) {
  ASSERT_EQ(run_with_input({"setup", "--data-dir", data().string()}, kGoodAnswers).status, 0);
  auto nothing = run({"reset-2fa", "--data-dir", data().string()});
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "没有需要移除的两步验证。\n");
  {
    auto app = console::create_app(data(), console::ConsoleKind::kAdmin);
    console::InProcessClient client(*app);
    ASSERT_EQ(client.login("admin", "secret-pass").status, 200);
    const Json setup = parse_json(client.post_json("/api/two-factor/setup", {{"password", "secret-pass"}}).body);
    const std::string key = *console::base32_decode(setup["secret"].get<std::string>());
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(client.post_json("/api/two-factor/confirm", {{"code", console::hotp(key, console::totp_step(now))}}).status,
              200);
    console::InProcessClient without_code(*app);
    ASSERT_EQ(without_code.login("admin", "secret-pass").status, 401);
  }
  auto reset = run({"reset-2fa", "--data-dir", data().string()});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "已移除 admin 的两步验证，登录只需密码；请登录后在设置页重新启用。\n");
  auto app = console::create_app(data(), console::ConsoleKind::kAdmin);
  console::InProcessClient client(*app);
  EXPECT_EQ(client.login("admin", "secret-pass").status, 200);
  console::Connection db(data() / "runtime" / "control.sqlite3");
  console::Statement audit(db, "SELECT user, detail FROM audit WHERE action = '重置两步验证'");
  ASSERT_TRUE(audit.step());
  EXPECT_EQ(audit.text(0), "reset-2fa");
  EXPECT_EQ(audit.text(1), R"({"users": ["admin"]})");
}

}  // namespace
}  // namespace harbrook::launcher

namespace harbrook::launcher {
namespace {

// Refusals of `demo` before anything starts; the demo's run itself is driven
// by tests/browser/run-demo.sh.
TEST_F(LauncherTest, DemoRefusesARealInstallationAndAMissingSimulator) {
  fake_initialised(data());
  const auto before = entries(data());
  auto refused = run({"demo", "--data-dir", data().string(), "--simulator", "/bin/true"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Not a demo directory: " + data().string()), std::string::npos) << refused.err;
  EXPECT_EQ(entries(data()), before);

  auto missing = run({"demo", "--data-dir", (dir_ / "fresh").string(), "--simulator", (dir_ / "nothing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("No exchange simulator found"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(dir_ / "fresh"));

  // HARBROOK_DATA_DIR never names the demo's directory: without --data-dir it
  // takes a temporary one, removed again when the demo fails (here: a
  // "simulator" that ends at once).
  testing::ProcessOptions options;
  options.env["HARBROOK_DATA_DIR"] = data().string();
  options.env["TMPDIR"] = (dir_ / "tmp").string();
  fs::create_directories(dir_ / "tmp");
  auto ended = run({"demo", "--simulator", "/bin/true"}, options);
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(ended.err.find("the exchange simulator ended at start"), std::string::npos) << ended.err;
  EXPECT_EQ(entries(data()), before);
  EXPECT_TRUE(entries(dir_ / "tmp").empty());
}

}  // namespace
}  // namespace harbrook::launcher
