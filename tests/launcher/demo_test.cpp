// The demo's data directory and its credentials on the simulator.
#include <gtest/gtest.h>

#include "core/config_schema.h"
#include "core/errors.h"
#include "core/password_hash.h"
#include "exchange/okx_client.h"
#include "launcher/command_line.h"
#include "launcher/data_directory.h"
#include "launcher/demo_setup.h"
#include "launcher/initialize.h"
#include "launcher/launcher_test_support.h"
#include "simulator/simulator.h"
#include "testing/temp_dir.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(DemoSetup, WritesAnInstallationWithEveryContractSwitchedOff) {
  TempDir temp;
  const fs::path dir = temp / "demo";
  // The path does not exist yet. Claiming comes first and decides whether the directory may be
  // used; only then is the installation written.
  claim_demo_directory(dir);
  const DemoInstallation demo = set_up_demo(dir);

  EXPECT_TRUE(fs::is_regular_file(dir / kDemoMarker));
  EXPECT_TRUE(is_initialised(dir));
  const auto users = read_users(dir);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].first, kDemoAdministrator);
  EXPECT_GE(demo.password.size(), 16u);
  // The returned password is the clear text and the user store holds its hash, so this shows that
  // the two belong together.
  EXPECT_TRUE(verify_password_hash(users[0].second, demo.password));

  const Json config = Json::parse(read_file(dir / "orvo.json"));
  EXPECT_NO_THROW(validate_config(config));
  // The file must equal the built-in demo configuration as well as pass validation.
  EXPECT_EQ(config, demo_configuration());
  int swaps = 0, futures = 0;
  for (const auto& [symbol, contract] : config["symbols"].items()) {
    EXPECT_EQ(contract["entrading"], false) << symbol;
    // Contracts are told apart by name alone: one ending in "-SWAP" is a swap, and any other
    // counts as a future.
    if (symbol.ends_with("-SWAP")) ++swaps;
    else ++futures;
  }
  EXPECT_GE(swaps, 2);
  EXPECT_GE(futures, 1);

  // The credentials sit, encrypted, in the store the console reads.
  EXPECT_TRUE(demo.credentials.complete());
  EXPECT_EQ(get_credentials(dir, "demo"), demo.credentials);
  // Only the demo mode gets credentials; asking for live ones yields an empty set.
  EXPECT_EQ(get_credentials(dir, "live"), Credentials{});
  // Searches the raw file for the secret key, which must not appear there as plain text.
  EXPECT_EQ(read_file(dir / "runtime" / "credentials.json").find(demo.credentials.secret_key), std::string::npos);

  // Two demos never share a password or credentials.
  TempDir other;
  const DemoInstallation second = set_up_demo(other.path());
  EXPECT_NE(second.password, demo.password);
  EXPECT_NE(second.credentials.secret_key, demo.credentials.secret_key);
}

TEST(DemoSetup, TheSimulatorAcceptsTheCredentialsOnceRegistered) {
  TempDir temp;
  const DemoInstallation demo = set_up_demo(temp.path());
  okxsim::Simulator simulator;
  simulator.start();
  // Taken from the store rather than from demo, so the test also covers reading back and
  // decrypting what the setup saved.
  const Credentials stored = get_credentials(temp.path(), "demo");
  auto balance = [&] {
    // Each call builds a new client with the same credentials, so registration is the only thing
    // that changes between the two answers.
    auto client = make_exchange_client(ClientOptions{.api_key = stored.api_key,
                                                     .secret_key = stored.secret_key,
                                                     .passphrase = stored.passphrase,
                                                     .flag = "1",
                                                     .base_url = simulator.base_url()});
    return client->trading_balance(Json::object());
  };
  EXPECT_NE(balance().value("code", ""), "0");  // unknown to the simulator until registered

  // Registration goes to the running simulator through its base URL, without a restart.
  register_demo_credentials(simulator.base_url(), demo.credentials);
  const Json answer = balance();
  EXPECT_EQ(answer.value("code", ""), "0") << answer.dump();
}

TEST(DemoSetup, ClaimsOnlyAnEmptyDirectoryOrAnEarlierDemo) {
  struct Case {
    const char* name;
    // Receives a path where nothing exists yet, so each case creates the directory, or the file,
    // that it needs.
    std::function<void(const fs::path&)> prepare;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, true},
      {"empty", [](const fs::path& dir) { fs::create_directories(dir); }, true},
      {"earlier demo",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         set_up_demo(dir);
         // An extra file beside the demo's own. The directory is still accepted, and the file must
         // be gone after the claim.
         write_file(dir / "logs.txt", "old");
       },
       true},
      {"real installation",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         // Initialised like a demo but not made by set_up_demo, so being initialised is not enough
         // to have a directory accepted.
         initialize(dir, "admin", "a-real-password");
         write_file(dir / "orvo.json", R"({"symbol_delay":0.5,"symbols":{}})");
       },
       false},
      {"other files",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         write_file(dir / "notes.txt", "mine");
       },
       false},
      {"a file", [](const fs::path& dir) { write_file(dir, "not a directory"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = temp / "target";
    c.prepare(dir);
    // Recorded before the claim so that a refusal can be shown to have changed nothing. A missing
    // path or a plain file has no entries and gives an empty list.
    const std::vector<std::string> before = fs::is_directory(dir) ? entries(dir) : std::vector<std::string>{};
    if (c.accepted) {
      claim_demo_directory(dir);
      const std::vector<std::string> left = entries(dir);
      // Claiming clears an earlier demo: at most the marker may remain, so neither its users nor
      // logs.txt carry over.
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{kDemoMarker});
      // Setting up again must work on a directory that has just been claimed, including one that
      // held an earlier demo.
      set_up_demo(dir);
      EXPECT_TRUE(is_initialised(dir));
    } else {
      EXPECT_THROW(claim_demo_directory(dir), ConflictError);
      // The case where the target is a plain file has no entries to compare; there only the
      // refusal counts.
      if (fs::is_directory(dir)) {
        EXPECT_EQ(entries(dir), before);  // untouched
      }
    }
  }
}

TEST(DemoCommandLine, ListensOnLoopbackOnlyAndTakesTheSimulatorPath) {
  const CommandLine cli = parse_command_line({"demo", "--data-dir", "d", "--port", "9100", "--simulator", "/x/sim"});
  EXPECT_EQ(cli.command, Command::kDemo);
  EXPECT_EQ(cli.simulator, "/x/sim");
  // The demo refuses any --host, and serve in turn refuses --simulator, so an option is checked
  // against the command it comes with.
  EXPECT_THROW(parse_command_line({"demo", "--host", "0.0.0.0"}), UsageError);
  EXPECT_THROW(parse_command_line({"serve", "--simulator", "/x/sim"}), UsageError);
}

}  // namespace
}  // namespace harbrook::launcher
