#pragma once
// The engine's rotating log files.
//
// Loggers are process-wide and named (`main`, `orvo.trade`, `orvo.stop`,
// `error`); each has a set of file outputs. A file output is one open file per
// path in the whole process, shared by every logger that writes to it. Lines
// read
//     [YYYY-MM-DD HH:MM:SS,mmm][LEVEL][file.cpp:123]: message
// in local time with the level one of DEBUG, INFO, WARNING, ERROR, CRITICAL.
// Before a record would bring a file to its rotation size or beyond, the file
// becomes `<file>.1` (older backups move up to `.5`, the oldest is dropped) and
// a fresh file is begun. Every record is flushed when written.
//
// Log through the log_* functions below: they record the caller's source file
// and line. Thread-safe.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string_view>

namespace spdlog {
class logger;
}

namespace harbrook {

inline constexpr std::size_t kLogRotationBytes = 10000000;
inline constexpr std::size_t kErrorLogRotationBytes = 5000000;
inline constexpr int kLogBackups = 5;

// The named logger, set to pass every level, writing (also) to a rotating file
// at `path` (made absolute with symbolic links resolved; its directory is
// created). Calling it again for the same logger and path adds nothing.
std::shared_ptr<spdlog::logger> file_logger(std::string_view name, const std::filesystem::path& path,
                                            std::size_t max_bytes = kLogRotationBytes);

// Adds every file output of `from` to `to` (outputs `to` already has are skipped).
void add_outputs_of(const spdlog::logger& from, spdlog::logger& to);

// The four engine logs of an account root, wired as the worker runs them:
// `main` -> logs/orvo.log, `orvo.trade` -> logs/trade.log and orvo.log,
// `orvo.stop` -> logs/stop.log and orvo.log, `error` -> logs/error.log at
// error level and above only.
struct EngineLogFiles {
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> trade;
  std::shared_ptr<spdlog::logger> stop;
  std::shared_ptr<spdlog::logger> error;
};
EngineLogFiles configure_engine_loggers(const std::filesystem::path& account_root);

// Removes and closes every file output under `directory` from every logger, so
// that the directory can be deleted (tests, the offline self-test).
void close_log_files(const std::filesystem::path& directory);

enum class LogLevel { kDebug, kInfo, kWarning, kError, kCritical };

void log_at(spdlog::logger& logger, LogLevel level, std::string_view message,
            std::source_location where = std::source_location::current());
void log_debug(spdlog::logger& logger, std::string_view message,
               std::source_location where = std::source_location::current());
void log_info(spdlog::logger& logger, std::string_view message,
              std::source_location where = std::source_location::current());
void log_warning(spdlog::logger& logger, std::string_view message,
                 std::source_location where = std::source_location::current());
void log_error(spdlog::logger& logger, std::string_view message,
               std::source_location where = std::source_location::current());
void log_critical(spdlog::logger& logger, std::string_view message,
                  std::source_location where = std::source_location::current());

// An error-level record followed by the error's details on further lines
// ("<error kind>: <what>").
void log_error_details(spdlog::logger& logger, std::string_view message, const std::exception& error,
                       std::source_location where = std::source_location::current());

}  // namespace harbrook
