/*
 * Turns log calls into formatted lines and appends them to rotating files through spdlog. A call
 * goes from log_at to the spdlog logger, then to its one FileOutputs sink, which formats the
 * record once and hands the line to each RotatingFile in its set. A process-wide registry maps
 * names to loggers and resolved paths to files, so two loggers given the same path share one open
 * file and one size count. The registry lock is taken before a sink's or a file's lock, and a
 * sink's lock is released before a file's is taken.
 */
#include "core/log_files.h"

#include <cxxabi.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace harbrook {

namespace fs = std::filesystem;

namespace {

// Trace shares the DEBUG label, and whatever ranks above err falls through to CRITICAL.
std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "CRITICAL";
  }
}

// A record without a source location carries a null file name. Otherwise the text after the last
// slash is kept, so "src/core/a.cpp" gives "a.cpp"; the result points into `file`.
std::string_view base_name(const char* file) {
  if (file == nullptr) return "unknown";
  std::string_view path(file);
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string format_line(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(msg.time);
  auto millis = duration_cast<milliseconds>(msg.time.time_since_epoch()).count() % 1000;
  std::tm local{};
  // The reentrant form is needed because sinks format without holding a lock, and localtime would
  // share one static buffer between threads.
  localtime_r(&seconds, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(64 + msg.payload.size());
  line += '[';
  line += stamp;
  char ms[8];
  // Zero padding keeps the field three digits wide: 7 ms becomes ",007".
  std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
  line += ms;
  line += "][";
  line += level_name(msg.level);
  line += "][";
  line += base_name(msg.source.filename);
  line += ':';
  line += std::to_string(msg.source.line);
  line += "]: ";
  line.append(msg.payload.data(), msg.payload.size());
  line += '\n';
  return line;
}

// One rotating log file. Shared by every logger writing to the path; its mutex
// orders records from all of them.
class RotatingFile {
 public:
  RotatingFile(fs::path path, std::size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
  ~RotatingFile() { close(); }

  const fs::path& path() const { return path_; }

  // Reopens the file if close() ran before, then rotates ahead of the write. With a limit of 100
  // and 60 bytes present, a 40-byte line reaches 100 and goes to a fresh file, while a 39-byte
  // line still fits.
  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_locked();
    // An empty file is never rotated: a single oversized record would otherwise
    // push real backups out for nothing.
    if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate_locked();
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      throw spdlog::spdlog_ex("log write failed: " + path_.string(), errno);
    }
    size_ += line.size();
  }

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_locked();
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  // The caller must hold mutex_, which is not recursive. An already open file is left alone, so
  // write() can call this for each record.
  void open_locked() {
    if (file_ != nullptr) return;
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) throw spdlog::spdlog_ex("cannot open log file " + path_.string(), errno);
    // Append mode does not promise a position at the end before the first write. Seeking there
    // lets size_ start from what an earlier run left, so the limit counts those bytes too.
    std::fseek(file_, 0, SEEK_END);
    long position = std::ftell(file_);
    size_ = position > 0 ? static_cast<std::size_t>(position) : 0;
  }

  // Needs mutex_ held and file_ open; ends with file_ open again and size_ read afresh from the
  // file.
  void rotate_locked() {
    // The handle must go before the renames, since an open stream would follow the renamed file
    // and keep writing into the backup.
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ignored;
    // Renaming onto .5 drops the oldest backup.
    for (int i = kLogBackups - 1; i >= 1; --i) {
      // Works from the highest number down, .4 to .5 through .1 to .2, so each target has already
      // been moved away. Going upwards would overwrite .2 with .1 before .2 was saved.
      fs::path from = backup(i);
      if (fs::exists(from, ignored)) fs::rename(from, backup(i + 1), ignored);
    }
    fs::rename(path_, backup(1), ignored);
    open_locked();
  }

  fs::path backup(int index) const { return fs::path(path_.string() + "." + std::to_string(index)); }

  const fs::path path_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;  // guarded by mutex_
  std::size_t size_ = 0;       // guarded by mutex_
};

// The single spdlog sink of every logger made here: the logger's set of files.
class FileOutputs : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::vector<std::shared_ptr<RotatingFile>> files;
    {
      // The set is copied under the lock and written after its release, so slow disk writes do not
      // block changes to the set. The shared pointers keep the files alive even if they are
      // removed meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      files = files_;
    }
    if (files.empty()) return;
    std::string line = format_line(msg);
    for (const auto& file : files) file->write(line);
  }
  void flush() override {}  // every record is flushed as it is written
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  bool has(const fs::path& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& file : files_) {
      if (file->path() == path) return true;
    }
    return false;
  }
  void add(std::shared_ptr<RotatingFile> file) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checks for duplicates itself, because add_outputs_of can change the set without the registry
    // lock between a has() and this call. A second entry for one path would print each record
    // twice.
    for (const auto& existing : files_) {
      if (existing->path() == file->path()) return;
    }
    files_.push_back(std::move(file));
  }
  std::vector<std::shared_ptr<RotatingFile>> files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }
  // Drops the files under `directory`; returns them.
  std::vector<std::shared_ptr<RotatingFile>> remove_under(const fs::path& directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<RotatingFile>> removed;
    std::erase_if(files_, [&](const std::shared_ptr<RotatingFile>& file) {
      // A purely textual test: /a/logs/x.log relative to /a is logs/x.log and counts as under,
      // while /b/x.log becomes ../b/x.log and does not. Both paths must therefore be resolved the
      // same way beforehand.
      auto rel = file->path().lexically_relative(directory);
      bool under = !rel.empty() && *rel.begin() != "..";
      if (under) removed.push_back(file);
      return under;
    });
    return removed;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RotatingFile>> files_;  // guarded by mutex_
};

// `mutex` guards both maps. `less<>` allows lookup by string_view without building a string, and
// `files` shares ownership, so a file lives on until close_log_files erases it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::map<fs::path, std::shared_ptr<RotatingFile>> files;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers may log during exit
  return *instance;
}

// Finds the sink by its dynamic type and throws for a logger built elsewhere. The reference is
// valid as long as the logger keeps that sink.
FileOutputs& outputs_of(const spdlog::logger& logger) {
  for (const auto& sink : logger.sinks()) {
    if (auto* outputs = dynamic_cast<FileOutputs*>(sink.get())) return *outputs;
  }
  throw std::invalid_argument("logger " + logger.name() + " was not made by file_logger");
}

// Gives one spelling per file, which the registry key and the prefix test in close_log_files both
// depend on. Parts that do not exist yet are accepted.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kWarning:
      return spdlog::level::warn;
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kCritical:
      break;
  }
  return spdlog::level::critical;
}

// typeid on a reference yields the dynamic type, so a caught std::exception& still reports its
// derived class. If demangling fails, the raw name is used.
std::string error_kind(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // The demangler allocates with malloc, so the buffer is released with free, which accepts null.
  std::free(demangled);
  return name;
}

}  // namespace

// The registry lock covers lookup and creation, so concurrent calls for one name or path end up
// with the same object. `max_bytes` counts only when the path is first registered; a later call
// for that path keeps the earlier limit.
std::shared_ptr<spdlog::logger> file_logger(std::string_view name, const fs::path& path, std::size_t max_bytes) {
  fs::path target = resolved(path);
  fs::create_directories(target.parent_path());
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto found = reg.loggers.find(name);
  if (found == reg.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(name), std::make_shared<FileOutputs>());
    found = reg.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  std::shared_ptr<spdlog::logger> logger = found->second;
  // Applied on each call, also for an existing logger, so a stricter level has to be set after
  // this function returns.
  logger->set_level(spdlog::level::trace);
  FileOutputs& outputs = outputs_of(*logger);
  if (!outputs.has(target)) {
    std::shared_ptr<RotatingFile>& file = reg.files[target];
    if (!file) {
      file = std::make_shared<RotatingFile>(target, max_bytes);
      file->open();  // the file exists from the moment the logger does
    }
    outputs.add(file);
  }
  return logger;
}

// Copies the set as it stands now; files added to `from` later do not follow.
void add_outputs_of(const spdlog::logger& from, spdlog::logger& to) {
  FileOutputs& target = outputs_of(to);
  for (const auto& file : outputs_of(from).files()) target.add(file);
}

EngineLogFiles configure_engine_loggers(const fs::path& account_root) {
  fs::path dir = account_root / "logs";
  EngineLogFiles logs;
  logs.error = file_logger("error", dir / "error.log", kErrorLogRotationBytes);
  // Must come after file_logger, which has just set the level to trace.
  logs.error->set_level(spdlog::level::err);
  logs.main = file_logger("main", dir / "orvo.log");
  logs.trade = file_logger("orvo.trade", dir / "trade.log");
  logs.stop = file_logger("orvo.stop", dir / "stop.log");
  // `main` needs its file attached before this point, or there would be nothing to copy.
  add_outputs_of(*logs.main, *logs.trade);
  add_outputs_of(*logs.main, *logs.stop);
  return logs;
}

// The loggers stay registered and can be given files again by file_logger. A file shared by
// several loggers is closed once for each, which close() tolerates.
void close_log_files(const fs::path& directory) {
  fs::path root = resolved(directory);
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (auto& [name, logger] : reg.loggers) {
    for (const auto& file : outputs_of(*logger).remove_under(root)) file->close();
  }
  // Forgetting the entries makes a later file_logger call create and open a new file object for
  // the path.
  std::erase_if(reg.files, [&](const auto& entry) {
    auto rel = entry.first.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  });
}

void log_at(spdlog::logger& logger, LogLevel level, std::string_view message, std::source_location where) {
  spdlog::source_loc loc{where.file_name(), static_cast<int>(where.line()), where.function_name()};
  // Passing a string view selects the overload that takes the text as is, so braces in a message
  // are not read as format fields.
  logger.log(loc, spdlog_level(level), spdlog::string_view_t(message.data(), message.size()));
}

// `where` is handed on explicitly here and in the wrappers below; leaving it out would record this
// file's line instead of the caller's.
void log_debug(spdlog::logger& logger, std::string_view message, std::source_location where) {
  log_at(logger, LogLevel::kDebug, message, where);
}
void log_info(spdlog::logger& logger, std::string_view message, std::source_location where) {
  log_at(logger, LogLevel::kInfo, message, where);
}
void log_warning(spdlog::logger& logger, std::string_view message, std::source_location where) {
  log_at(logger, LogLevel::kWarning, message, where);
}
void log_error(spdlog::logger& logger, std::string_view message, std::source_location where) {
  log_at(logger, LogLevel::kError, message, where);
}
void log_critical(spdlog::logger& logger, std::string_view message, std::source_location where) {
  log_at(logger, LogLevel::kCritical, message, where);
}

void log_error_details(spdlog::logger& logger, std::string_view message, const std::exception& error,
                       std::source_location where) {
  // Joined into one record, so lines from other threads cannot fall between the message and the
  // error details.
  std::string text(message);
  text += '\n';
  text += error_kind(error);
  text += ": ";
  text += error.what();
  log_at(logger, LogLevel::kError, text, where);
}

}  // namespace harbrook
