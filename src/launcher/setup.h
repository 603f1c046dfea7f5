#pragma once
// First-time setup of a data directory: refuses a directory that already holds
// a database or configuration, asks for the administrator, creates it
// (initialize) and writes orvo.json, .account.json and .env (0600 each).
//
// Every refusal raises ValidationError or ConflictError carrying the message the
// launcher prints before exiting with status 1; existing files are never
// touched. A setup stopped before the administrator exists leaves at most the
// (empty) data directory behind, so it can simply be run again.

#include <filesystem>
#include <optional>
#include <string>

namespace harbrook::launcher {

// The conversation with whoever runs the setup.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // Prints a line, flushed.
  virtual void say(const std::string& line) = 0;
  // Prints `prompt` and reads one line; nullopt at end of input.
  virtual std::optional<std::string> ask(const std::string& prompt) = 0;
  // Same, without echo when the input is a terminal.
  virtual std::optional<std::string> ask_secret(const std::string& prompt) = 0;
};

// Standard input and output. Secrets are read with echo off on a terminal and
// as plain lines otherwise, so that the setup can be fed from a pipe.
class TerminalPrompter : public Prompter {
 public:
  void say(const std::string& line) override;
  std::optional<std::string> ask(const std::string& prompt) override;
  std::optional<std::string> ask_secret(const std::string& prompt) override;
};

void run_setup(const std::filesystem::path& data_dir, const std::filesystem::path& executable, Prompter& prompter);

}  // namespace harbrook::launcher
