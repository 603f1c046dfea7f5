#pragma once
// EngineContext: the strategy engine's start-up values, fixed once per worker
// process, and the four engine loggers.
//
// load_engine_context(root) does the engine's start-up for an account root:
//  - loads the root's .env (KEY=VALUE lines) into the environment without
//    overriding variables that are already set;
//  - simulated-trading flag OKX_FLAG (default "0"); mode demo for "1", else live;
//  - the mode's base address and credentials from the credential store (empty
//    texts when there are none);
//  - orvo.json in the root; the state file from ORVO_STATE_FILE, else
//    orvo_state.json in the root;
//  - logs/ in the root with the loggers main (orvo.log), orvo.trade (trade.log,
//    also orvo.log), orvo.stop (stop.log, also orvo.log), error (error.log,
//    error level only).
// Errors of the credential store (unreadable records) propagate.
//
// The credentials are held for the exchange clients only: never log them.
//
// A backtest runs the same traders with nothing durable: it sets
// `memory_state`, which the traders then read and write in place of the state
// file, and `config_document`, which the engine set applies in place of
// orvo.json (a live worker leaves both null).

#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"

namespace spdlog {
class logger;
}

namespace harbrook {

struct EngineLoggers {
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> trade;
  std::shared_ptr<spdlog::logger> stop;
  std::shared_ptr<spdlog::logger> error;
};

struct EngineContext {
  std::filesystem::path account_root;
  std::filesystem::path config_path;
  std::filesystem::path state_path;
  std::string flag = "0";
  std::string mode = "live";
  std::string base_url;
  std::string api_key;
  std::string secret_key;
  std::string passphrase;
  EngineLoggers logs;
  std::shared_ptr<Json> memory_state;
  std::shared_ptr<const Json> config_document;

  bool has_credentials() const { return !api_key.empty() && !secret_key.empty() && !passphrase.empty(); }
};

EngineContext load_engine_context(const std::filesystem::path& account_root);

// Opens (or reuses) the four engine loggers of the root's logs/ and wires them.
EngineLoggers open_engine_loggers(const std::filesystem::path& account_root);

// Loads KEY=VALUE lines of `path` into the environment; existing variables win.
// A missing file is not an error.
void load_env_file(const std::filesystem::path& path);

// Wall-clock epoch seconds with fractions.
double epoch_seconds();

}  // namespace harbrook
