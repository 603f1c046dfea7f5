/*
 * Gives a test a SymbolTrader whose files live in a temporary directory and whose log output can
 * be read back as text. Traders built from one context share its state path and loggers, so one
 * can start from what another saved. The state is read from disk at each call, which lets a test
 * tell what was persisted from what the trader holds in memory.
 */
#pragma once
// Test support for the strategy engine: an engine context rooted in a temporary
// account directory whose four loggers write to memory.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/documents.h"
#include "core/json.h"
#include "engine/engine_context.h"
#include "engine/symbol_trader.h"
#include "testing/temp_dir.h"

namespace harbrook::testing {

// The sinks keep a reference to stream_, so a capture must outlive the loggers it made. Loggers
// made by one capture interleave in one text.
class LogCapture {
 public:
  std::shared_ptr<spdlog::logger> make(const std::string& name, spdlog::level::level_enum level) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // No time or logger name, so a captured line is just "[info] message" and tests can match it
    // exactly.
    sink->set_pattern("[%l] %v");
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(level);
    return logger;
  }
  std::string text() const { return stream_.str(); }
  void clear() { stream_.str(""); }

 private:
  std::ostringstream stream_;
};

// Members are destroyed in reverse order: the context lets go of its loggers before the streams
// they write to disappear, and the directory goes last.
struct EngineTestContext {
  TempDir dir;
  LogCapture main_log;
  LogCapture error_log;
  EngineContext context;

  EngineTestContext() {
    context.account_root = dir.path();
    context.config_path = dir / "orvo.json";
    context.state_path = dir / "orvo_state.json";
    context.logs.main = main_log.make("main", spdlog::level::debug);
    context.logs.trade = main_log.make("orvo.trade", spdlog::level::debug);
    context.logs.stop = main_log.make("orvo.stop", spdlog::level::debug);
    context.logs.error = error_log.make("error", spdlog::level::err);
  }

  Json state() const { return read_json(context.state_path, Json::object()); }
  Json record(const std::string& symbol) const { return state()["symbol_states"][symbol]; }
  void write_state(const Json& document) const { atomic_json(context.state_path, document); }

  std::unique_ptr<SymbolTrader> trader(const std::string& symbol, const Json& config) const {
    return std::make_unique<SymbolTrader>(context, symbol, config, ExchangeClients{});
  }
};

// A valid per-contract configuration (the console's defaults with entries on).
inline Json sample_config() {
  return parse_json(R"({
    "leverage": 10, "entrading": true, "dkcs": "long", "sz": 1, "cwsx": 1000,
    "kdjgd": 1, "kdjgu": 2, "zsd": 0, "zsk": 0, "zy": 0.0033, "sjjg": 3800, "jgjd": 2,
    "htxx": 1.1, "xs1": 0.001,
    "martingale": {"n": 3, "k": 3, "start": 1, "intervals": [0.0033, 0.0033, 0.01], "tp_ratio": 0.0033}
  })");
}

}  // namespace harbrook::testing
