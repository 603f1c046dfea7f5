#include "launcher/setup.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "core/documents.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "launcher/data_directory.h"
#include "launcher/initialize.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInitialConfig = "{\"symbol_delay\":0.5,\"symbols\":{}}\n";
constexpr const char* kAccountMarker = "{\"id\":\"default\"}\n";
constexpr const char* kEnvFile = "WEB_HOST=127.0.0.1\nWEB_PORT=9002\nCOOKIE_SECURE=false\n";

std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

// The terminal settings to put back if a signal ends the process while echo is
// off; otherwise the user's shell would be left without echo.
struct termios g_saved_terminal;

void restore_terminal_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool exists_at_all(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void TerminalPrompter::say(const std::string& line) { std::cout << line << std::endl; }

std::optional<std::string> TerminalPrompter::ask(const std::string& prompt) {
  std::cout << prompt << std::flush;
  return read_line();
}

std::optional<std::string> TerminalPrompter::ask_secret(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return ask(prompt);
  // Echo goes off (and type-ahead is dropped) before the prompt appears, so
  // nothing typed in answer to it can reach the screen.
  struct termios quiet = g_saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  struct sigaction action, old_int, old_term;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = restore_terminal_and_reraise;
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::cout << prompt << std::flush;
  auto line = read_line();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  return line;
}

void run_setup(const fs::path& data_dir, const fs::path& executable, Prompter& prompter) {
  if (exists_at_all(control_database_path(data_dir))) {
    throw ConflictError("Data directory already contains a database; existing data was not changed.");
  }
  create_private_directories(data_dir);
  for (const char* name : {"orvo.json", ".account.json", ".env"}) {
    if (exists_at_all(data_dir / name)) {
      throw ConflictError("Data directory already contains configuration; select an empty directory.");
    }
  }
  prompter.say("Harbrook first-time setup. This does not start trading.");

  // End of input is a refusal: an account is never created from half an answer.
  const char* kNoInput = "No input; no account created.";
  auto username = prompter.ask("Administrator username [admin]: ");
  if (!username) throw ValidationError(kNoInput);
  std::string name = trim(*username);
  if (name.empty()) name = "admin";
  auto password = prompter.ask_secret("Set password (8-128 characters): ");
  if (!password) throw ValidationError(kNoInput);
  auto repeated = prompter.ask_secret("Repeat password: ");
  if (!repeated) throw ValidationError(kNoInput);
  if (*password != *repeated) throw ValidationError("Passwords do not match; no account created.");

  initialize(data_dir, name, *password);

  atomic_write_text(data_dir / "orvo.json", kInitialConfig);
  atomic_write_text(data_dir / ".account.json", kAccountMarker);
  atomic_write_text(data_dir / ".env", kEnvFile);

  prompter.say("Setup complete. Data directory: " + data_dir.string());
  prompter.say("Start: " + executable.string() + " serve --data-dir " + data_dir.string());
}

}  // namespace harbrook::launcher
