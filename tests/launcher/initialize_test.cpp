#include "launcher/initialize.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/password_hash.h"
#include "launcher/launcher_test_support.h"
#include "launcher/setup.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(InitializeTest, ValidatesBeforeTouchingTheDirectory) {
  static const struct {
    std::string name, password;
    const char* message;
  } cases[] = {
      {"", "secret-pass", "Username must contain 1 to 64 characters."},
      {" \t ", "secret-pass", "Username must contain 1 to 64 characters."},
      {std::string(65, 'a'), "secret-pass", "Username must contain 1 to 64 characters."},
      {"admin", "1234567", "Password must contain 8 to 128 characters."},
      {"admin", std::string(129, 'p'), "Password must contain 8 to 128 characters."},
      {"admin", repeat("é", 129), "Password must contain 8 to 128 characters."},
      {"admin", repeat("密", 7), "Password must contain 8 to 128 characters."},
  };
  TempDir dir;
  for (const auto& c : cases) {
    try {
      initialize(dir.path(), c.name, c.password);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Lengths count characters, not bytes; the name is stored trimmed; a second
// administrator is refused and the first stays as it was.
TEST(InitializeTest, CreatesOneAdministratorOnly) {
  TempDir dir;
  const std::string name = repeat("é", 64);
  EXPECT_EQ(initialize(dir.path(), "  " + name + "\t", repeat("密", 8)), name);
  auto users = read_users(dir.path());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].first, name);
  EXPECT_TRUE(verify_password_hash(users[0].second, repeat("密", 8)));
  EXPECT_EQ(testing::file_mode(dir / "runtime/control.sqlite3"), 0600u);

  try {
    initialize(dir.path(), "second", "another-pass");
    ADD_FAILURE() << "second administrator accepted";
  } catch (const ConflictError& e) {
    EXPECT_STREQ(e.what(), "Administrator already exists; use the dashboard to change the password.");
  }
  EXPECT_EQ(read_users(dir.path()), users);
}

class ScriptedPrompter : public Prompter {
 public:
  explicit ScriptedPrompter(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  void say(const std::string& line) override { said.push_back(line); }
  std::optional<std::string> ask(const std::string& prompt) override { return next(prompt, false); }
  std::optional<std::string> ask_secret(const std::string& prompt) override { return next(prompt, true); }

  std::vector<std::string> said;
  std::vector<std::string> secret_prompts;

 private:
  std::optional<std::string> next(const std::string& prompt, bool secret) {
    if (secret) secret_prompts.push_back(prompt);
    if (answers_.empty()) return std::nullopt;
    std::string answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
  }
  std::vector<std::string> answers_;
};

TEST(SetupTest, BlankUsernameMeansAdminAndPasswordsAreAskedSecretly) {
  TempDir dir;
  ScriptedPrompter prompter({"   ", "secret-pass", "secret-pass"});
  run_setup(dir / "data", "/opt/harbrook/Harbrook", prompter);
  EXPECT_EQ(prompter.secret_prompts,
            (std::vector<std::string>{"Set password (8-128 characters): ", "Repeat password: "}));
  ASSERT_EQ(prompter.said.size(), 3u);
  EXPECT_EQ(prompter.said[2], "Start: /opt/harbrook/Harbrook serve --data-dir " + (dir / "data").string());
  auto users = read_users(dir / "data");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].first, "admin");
}

}  // namespace
}  // namespace harbrook::launcher
