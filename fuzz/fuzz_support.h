#pragma once
// Shared pieces of the fuzz targets.
//
//  scratch_file(name)  a path in a per-process scratch directory, on a memory
//                      file system when one is mounted, so that writing each
//                      input to disk stays cheap.
//  write_bytes(path, data, size)  replaces the file's content with the bytes.
//  null_logger(name)   a logger that drops everything.
//  expected_error(e)   true for the error kinds a reader of a damaged document
//                      is allowed to raise (ValidationError, ConflictError,
//                      JsonError, std::system_error); anything else, such as a
//                      library type error, is a finding and must reach the
//                      fuzzer as a crash.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace harbrook::fuzz {

std::filesystem::path scratch_file(const std::string& name);
void write_bytes(const std::filesystem::path& path, const uint8_t* data, size_t size);
std::shared_ptr<spdlog::logger> null_logger(const std::string& name);
bool expected_error(const std::exception& error);

// Aborts with the error's type and text when it is not an expected kind.
void require_expected(const std::exception& error);

}  // namespace harbrook::fuzz
