#include "engine/engine_context.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "core/clock.h"
#include "core/encoding.h"
#include "core/log_files.h"
#include "exchange/credential_store.h"

namespace harbrook {

double epoch_seconds() { return current_clock().wall(); }

void load_env_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text.rfind("export ", 0) == 0) text = trim(text.substr(7));
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(text.substr(0, eq));
    std::string value = trim(text.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) continue;
    ::setenv(key.c_str(), value.c_str(), 0);  // variables already set win
  }
}

EngineLoggers open_engine_loggers(const std::filesystem::path& account_root) {
  const EngineLogFiles files = configure_engine_loggers(account_root);
  return EngineLoggers{files.main, files.trade, files.stop, files.error};
}

EngineContext load_engine_context(const std::filesystem::path& account_root) {
  EngineContext context;
  context.account_root = account_root;
  load_env_file(account_root / ".env");
  const char* flag = std::getenv("OKX_FLAG");
  context.flag = flag && *flag ? flag : "0";
  context.mode = context.flag == "1" ? "demo" : "live";
  context.config_path = account_root / "orvo.json";
  const char* state = std::getenv("ORVO_STATE_FILE");
  context.state_path = state && *state ? std::filesystem::path(state) : account_root / "orvo_state.json";
  context.logs = open_engine_loggers(account_root);
  context.base_url = api_domain(account_root, context.mode);
  const Credentials credentials = get_credentials(account_root, context.mode);
  context.api_key = credentials.api_key;
  context.secret_key = credentials.secret_key;
  context.passphrase = credentials.passphrase;
  return context;
}

}  // namespace harbrook
