#include "fuzz_support.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <typeinfo>

#include "core/errors.h"

namespace harbrook::fuzz {

namespace fs = std::filesystem;

fs::path scratch_file(const std::string& name) {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("harbrook-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir / name;
}

void write_bytes(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

std::shared_ptr<spdlog::logger> null_logger(const std::string& name) {
  return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
}

bool expected_error(const std::exception& error) {
  return dynamic_cast<const ValidationError*>(&error) || dynamic_cast<const ConflictError*>(&error) ||
         dynamic_cast<const JsonError*>(&error) || dynamic_cast<const std::system_error*>(&error);
}

void require_expected(const std::exception& error) {
  if (expected_error(error)) return;
  std::fprintf(stderr, "unexpected %s: %s\n", typeid(error).name(), error.what());
  std::abort();
}

}  // namespace harbrook::fuzz
