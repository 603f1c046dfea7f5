/*
 * Follows launcher input from the argument list to the address a console listens on.
 * parse_command_line turns the words into a CommandLine or raises UsageError, and
 * resolve_listen_address then combines its host and port with the console kind and an environment
 * lookup. The lookup is passed in, so these cases use a map in place of the process environment.
 * The last tests fix the startup banner and the address given to the browser.
 */
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "launcher/browser.h"
#include "launcher/serve_command.h"

namespace harbrook::launcher {
namespace {

using console::ConsoleKind;

TEST(CommandLineTest, ParsesCommandAndOptionsInAnyOrder) {
  static const struct {
    std::vector<std::string> args;
    Command command;
    // An empty optional means the option was not given. The parser leaves it so rather than
    // filling in a default, which lets the address resolution tell the two apart.
    std::optional<std::string> data_dir, host;
    // Signed and wide because parsing does not check the range: "-1" arrives as -1 and "+80" as
    // 80. Ports outside 1 to 65535 are refused later, by resolve_listen_address.
    std::optional<long long> port;
    bool no_browser, worker;
    const char* mode;
  } cases[] = {
      {{}, Command::kNone, {}, {}, {}, false, false, "demo"},
      {{"--data-dir=x", "operations", "--port", "+80"}, Command::kOperations, "x", {}, 80, false, false, "demo"},
      {{"--host", "0.0.0.0", "serve", "--no-browser"}, Command::kServe, {}, "0.0.0.0", {}, true, false, "demo"},
      {{"--port", "-1", "setup"}, Command::kSetup, {}, {}, -1, false, false, "demo"},
      {{"--worker", "--mode", "live"}, Command::kNone, {}, {}, {}, false, true, "live"},
      {{"--mode=demo", "--worker"}, Command::kNone, {}, {}, {}, false, true, "demo"},
      {{"--data-dir", "d", "--", "self-test"}, Command::kSelfTest, "d", {}, {}, false, false, "demo"},
      {{"version"}, Command::kVersion, {}, {}, {}, false, false, "demo"},
  };
  for (const auto& c : cases) {
    // The case without arguments has no first word to use as a label.
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    CommandLine cli = parse_command_line(c.args);
    EXPECT_EQ(cli.command, c.command) << name;
    EXPECT_EQ(cli.data_dir, c.data_dir) << name;
    EXPECT_EQ(cli.host, c.host) << name;
    EXPECT_EQ(cli.port, c.port) << name;
    EXPECT_EQ(cli.no_browser, c.no_browser) << name;
    EXPECT_EQ(cli.worker, c.worker) << name;
    EXPECT_EQ(cli.mode, c.mode) << name;
    EXPECT_FALSE(cli.help) << name;
  }
}

TEST(CommandLineTest, HelpWinsOverEverythingBeforeDoubleDash) {
  // Help is found although "nonsense" is no command and "x" is no port, so neither error is
  // raised.
  EXPECT_TRUE(parse_command_line({"nonsense", "--port", "x", "-h"}).help);
  // After "--" the word is no longer an option but is taken as a command, and no such command
  // exists.
  EXPECT_THROW(parse_command_line({"--", "-h"}), UsageError);
  // A switch refuses an attached value.
  EXPECT_THROW(parse_command_line({"--no-browser=1"}), UsageError);
  // An option that needs a value does not swallow the next option: "--host" is not taken as the
  // directory.
  EXPECT_THROW(parse_command_line({"--data-dir", "--host", "h"}), UsageError);
}

TEST(CommandLineTest, LoopPauseIsAWorkerOnlyTestOption) {
  EXPECT_EQ(parse_command_line({"--worker", "--loop-pause", "0.05"}).loop_pause, 0.05);
  // Without the option the pause stays unset rather than becoming zero.
  EXPECT_EQ(parse_command_line({"--worker"}).loop_pause, std::nullopt);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--loop-pause", "0.05"},                // without --worker
           {"--worker", "--loop-pause", "3"},       // never the standard pause or longer
           {"--worker", "--loop-pause=1e-3"},       // plain decimals only
           {"--worker", "--loop-pause", "-0"},
           {"--worker", "--loop-pause", "nan"}}) {
    // The last argument is the refused value, which labels the failing case.
    EXPECT_THROW(parse_command_line(args), UsageError) << args.back();
  }
}

struct FakeEnv {
  std::map<std::string, std::string> values;
  EnvLookup lookup() const {
    // The returned function keeps a pointer to this object, so the FakeEnv must outlive it.
    return [this](const char* name) -> std::optional<std::string> {
      auto it = values.find(name);
      // Absent gives nullopt, while a variable set to "" gives an empty string. The port tests
      // depend on this difference.
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ListenAddressTest, OptionsThenEnvironmentThenDefaults) {
  static const struct {
    const char* label;
    ConsoleKind kind;
    std::optional<std::string> host;
    std::optional<long long> port;
    // Blanks around a port are ignored, so " 8080 " gives 8080. An empty host, from the option or
    // from WEB_HOST, counts as not given and ends at 127.0.0.1. The operator console does not even
    // parse WEB_PORT, so "nonsense" there does no harm.
    std::map<std::string, std::string> env;
    const char* want_host;
    long long want_port;
  } cases[] = {
      {"defaults", ConsoleKind::kAdmin, {}, {}, {}, "127.0.0.1", 9002},
      {"environment", ConsoleKind::kAdmin, {}, {}, {{"WEB_HOST", "0.0.0.0"}, {"WEB_PORT", " 8080 "}}, "0.0.0.0", 8080},
      {"options win", ConsoleKind::kAdmin, "::1", 1, {{"WEB_HOST", "x"}, {"WEB_PORT", "8080"}}, "::1", 1},
      {"empty host", ConsoleKind::kAdmin, "", {}, {{"WEB_HOST", ""}}, "127.0.0.1", 9002},
      {"operator ignores WEB_PORT", ConsoleKind::kOperator, {}, {}, {{"WEB_PORT", "nonsense"}}, "127.0.0.1", 5001},
      {"operator option", ConsoleKind::kOperator, {}, 65535, {{"WEB_PORT", "8080"}}, "127.0.0.1", 65535},
  };
  for (const auto& c : cases) {
    CommandLine cli;
    cli.host = c.host;
    cli.port = c.port;
    FakeEnv env{c.env};
    ListenAddress address = resolve_listen_address(cli, c.kind, env.lookup());
    EXPECT_EQ(address.host, c.want_host) << c.label;
    EXPECT_EQ(address.port, c.want_port) << c.label;
  }
}

TEST(ListenAddressTest, RejectsPortsOutsideRangeAndNonNumericWebPort) {
  static const struct {
    std::optional<long long> port;
    const char* web_port;
    // The split is by content, not by source: a whole number out of range is a usage error even
    // when it comes from WEB_PORT, and text that is no number is a ValidationError. The long row
    // of nines does not fit in 64 bits but still counts as a number out of range.
    bool usage;  // command-line error (status 2) rather than a plain failure
    const char* message;
  } cases[] = {
      {0, nullptr, true, "Port must be between 1 and 65535."},
      {65536, nullptr, true, "Port must be between 1 and 65535."},
      {{}, "70000", true, "Port must be between 1 and 65535."},
      {{}, "-5", true, "Port must be between 1 and 65535."},
      {{}, "99999999999999999999999", true, "Port must be between 1 and 65535."},
      {{}, "90o2", false, "WEB_PORT must be a whole number, not '90o2'."},
      {{}, "", false, "WEB_PORT must be a whole number, not ''."},
  };
  for (const auto& c : cases) {
    CommandLine cli;
    cli.port = c.port;
    FakeEnv env;
    // A null pointer leaves the variable absent; "" sets it to an empty value, which is refused as
    // not a number.
    if (c.web_port) env.values["WEB_PORT"] = c.web_port;
    try {
      resolve_listen_address(cli, ConsoleKind::kAdmin, env.lookup());
      ADD_FAILURE() << "accepted " << (c.web_port ? c.web_port : "");
    } catch (const UsageError& e) {
      // Which handler runs shows the type that was raised, so each one only has to compare it with
      // the expected kind.
      EXPECT_TRUE(c.usage) << c.message;
      EXPECT_STREQ(e.what(), c.message);
    } catch (const ValidationError& e) {
      EXPECT_FALSE(c.usage) << c.message;
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BannerTest, NamesReleaseAddressAndDirectory) {
  EXPECT_EQ(banner({"127.0.0.1", 9002}, "/srv/harbrook"),
            "Harbrook 2026.10.22.8: http://127.0.0.1:9002/ (engine is not auto-started)\n"
            "Data directory: /srv/harbrook\n");
}

TEST(BrowserTest, WildcardAddressesOpenTheLoopbackPage) {
  EXPECT_EQ(browser_url("0.0.0.0", 9002), "http://127.0.0.1:9002/");
  EXPECT_EQ(browser_url("::", 80), "http://127.0.0.1:80/");
  EXPECT_EQ(browser_url("192.168.1.5", 5001), "http://192.168.1.5:5001/");
}

}  // namespace
}  // namespace harbrook::launcher
